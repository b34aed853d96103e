/*
 * Checks the extension-to-MIME-type lookup from two sides. The first test walks the whole table
 * from MimeTypeTable and compares it with a fixed word list. It also checks the shape of each row
 * and that GetMimeType gives back that row's own type. The second test pins single answers from
 * GetMimeType: letter case, the application/octet-stream fallback, and how a file name or path is
 * cut down to its extension.
 */
#include "requests/MimeTypes.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(MimeTypesTest, TableHoldsEveryExtensionOnceInOrder) {
  // Only the order of the words counts here. Extensions that hold punctuation, such as ".c++",
  // ".mc$", ".x-png" and ".jfif-tbnl", stay single words because the list is split only on
  // whitespace.
  const std::string expected_order =
      ". .3dm .3dmf .a .aab .aam .aas .abc .acgi .afl .ai .aif .aifc .aiff .aim .aip .ani .aos "
      ".aps .arc .arj .art .asf .asm .asp .asx .au .avi .avs .bcpio .bin .bm .bmp .boo .book "
      ".boz .bsh .bz .bz2 .c .c++ .cat .cc .ccad .cco .cdf .cer .cha .chat .class .com .conf "
      ".cpio .cpp .cpt .crl .crt .csh .css .cxx .dcr .deepv .def .der .dif .dir .dl .doc .dot "
      ".dp .drw .dump .dv .dvi .dwf .dwg .dxf .dxr .el .elc .env .eps .es .etx .evy .exe .f "
      ".f77 .f90 .fdf .fif .fli .flo .flx .fmf .for .fpx .frl .funk .g .g3 .gif .gl .gsd .gsm "
      ".gsp .gss .gtar .gz .gzip .h .hdf .help .hgl .hh .hlb .hlp .hpg .hpgl .hqx .hta .htc "
      ".htm .html .htmls .htt .htx .ice .ico .idc .ief .iefs .iges .igs .ima .imap .inf .ins "
      ".ip .isu .it .iv .ivr .ivy .jam .jav .java .jcm .jfif .jfif-tbnl .jpe .jpeg .jpg .jps "
      ".js .jut .kar .ksh .la .lam .latex .lha .lhx .list .lma .log .lsp .lst .lsx .ltx .lzh "
      ".lzx .m .m1v .m2a .m2v .m3u .man .map .mar .mbd .mc$ .mcd .mcf .mcp .me .mht .mhtml "
      ".mid .midi .mif .mime .mjf .mjpg .mm .mme .mod .moov .mov .movie .mp2 .mp3 .mpa .mpc "
      ".mpe .mpeg .mpg .mpga .mpp .mpt .mpv .mpx .mrc .ms .mv .my .mzz .nap .naplps .nc .ncm "
      ".nif .niff .nix .nsc .nvd .o .oda .omc .omcd .omcr .p .p10 .p12 .p7a .p7c .p7m .p7r "
      ".p7s .part .pas .pbm .pcl .pct .pcx .pdb .pdf .pfunk .pgm .pic .pict .pkg .pko .pl .plx "
      ".pm .pm4 .pm5 .png .pnm .pot .pov .ppa .ppm .pps .ppt .ppz .pre .prt .ps .psd .pvu .pwz "
      ".py .pyc .qcp .qd3 .qd3d .qif .qt .qtc .qti .qtif .ra .ram .ras .rast .rexx .rf .rgb "
      ".rm .rmi .rmm .rmp .rng .rnx .roff .rp .rpm .rt .rtf .rtx .rv .s .s3m .saveme .sbk .scm "
      ".sdml .sdp .sdr .sea .set .sgm .sgml .sh .shar .shtml .sid .sit .skd .skm .skp .skt .sl "
      ".smi .smil .snd .sol .spc .spl .spr .sprite .src .ssi .ssm .sst .step .stl .stp "
      ".sv4cpio .sv4crc .svf .svr .swf .t .talk .tar .tbk .tcl .tcsh .tex .texi .texinfo .text "
      ".tgz .tif .tiff .tr .tsi .tsp .tsv .turbot .txt .uil .uni .unis .unv .uri .uris .ustar "
      ".uu .uue .vcd .vcs .vda .vdo .vew .viv .vivo .vmd .vmf .voc .vos .vox .vqe .vqf .vql "
      ".vrml .vrt .vsd .vst .vsw .w60 .w61 .w6w .wav .wb1 .wbmp .web .wiz .wk1 .wmf .wml .wmlc "
      ".wmls .wmlsc .word .wp .wp5 .wp6 .wpd .wq1 .wri .wrl .wrz .wsc .wsrc .wtk .xbm .xdr "
      ".xgz .xif .xl .xla .xlb .xlc .xld .xlk .xll .xlm .xls .xlt .xlv .xlw .xm .xml .xmz "
      ".xpix .xpm .x-png .xsr .xwd .xyz .z .zip .zoo .zsh";
  std::vector<std::string> expected;
  std::istringstream words(expected_order);
  // Stream extraction skips the spaces between words and the joins between the string literals, so
  // each extension becomes one element.
  for (std::string word; words >> word;) expected.push_back(word);
  // The count catches a slip in the list itself, such as a dropped word or two merged words,
  // before the row comparison reports a harder-to-read mismatch.
  ASSERT_EQ(expected.size(), 448u);

  std::vector<std::string> actual;
  // The views point into the table's own rows, and insert returns false for second when an
  // extension is already present, so a repeated extension fails with its name.
  std::set<std::string_view> seen;
  for (const TMimeTypeRow& row : MimeTypeTable()) {
    // Rows are gathered here so the whole sequence can be compared at the end of the test.
    actual.emplace_back(row.extension);
    EXPECT_TRUE(seen.insert(row.extension).second) << "twice: " << row.extension;
    EXPECT_FALSE(row.mime_type.empty()) << row.extension;
    // Every type must have a slash, which rules out a bare word or an empty value in place of a
    // type.
    EXPECT_NE(row.mime_type.find('/'), std::string_view::npos) << row.extension;
    // Stored extensions carry no capital letters, while the Lookups test feeds mixed-case
    // arguments and expects the same types.
    EXPECT_EQ(row.extension.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos);
    // Every row is reachable through the lookup.
    EXPECT_EQ(GetMimeType(row.extension), row.mime_type) << row.extension;
  }
  // Comparing the full vectors reports a missing row, an extra row and an order change alike.
  EXPECT_EQ(actual, expected);
}

TEST(MimeTypesTest, Lookups) {
  struct Case {
    std::string_view argument;
    std::string_view type;
  };
  // Each case pairs an argument with its expected type. For paths, "archive.tar.gz" keeps only
  // ".gz", and "/docs.v2/readme" gives octet-stream because a '/' follows ".v2". Likewise
  // "file.txt:stream" gives octet-stream because ':' follows ".txt". A name with no dot, such as
  // "html", finds nothing.
  const Case cases[] = {
      // Letter case of the argument does not matter.
      {".HTML", "text/html"},
      {".Jpg", "image/jpeg"},
      {"REPORT.XLS", "application/excel"},
      // Stylesheets go out as text/css.
      {".css", "text/css"},
      // Where several types are registered, the first in alphabetical order.
      {".shtml", "text/html"},
      {".xml", "application/xml"},
      {".xls", "application/excel"},
      {".ppt", "application/mspowerpoint"},
      {".zip", "application/x-compressed"},
      {".gz", "application/x-compressed"},
      {".tgz", "application/gnutar"},
      {".bmp", "image/bmp"},
      {".tiff", "image/tiff"},
      {".mp3", "audio/mpeg3"},
      {".mpg", "audio/mpeg"},
      {".mpeg", "video/mpeg"},
      {".avi", "application/x-troff-msvideo"},
      {".wav", "audio/wav"},
      {".rtf", "application/rtf"},
      {".class", "application/java"},
      {".java", "text/plain"},
      {".py", "text/x-script.phyton"},
      {".bin", "application/mac-binary"},
      {".js", "application/x-javascript"},
      {".x-png", "image/png"},
      {".jfif-tbnl", "image/jpeg"},
      {".mc$", "application/x-magic-cap-package-1.0"},
      {".c++", "text/x-c"},
      // The table's first row, and names without a known extension.
      {".", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"html", "application/octet-stream"},
      {".xyz1", "application/octet-stream"},
      {".jfif-tbnl2", "application/octet-stream"},
      {".csv", "application/octet-stream"},
      {".json", "application/octet-stream"},
      {".svg", "application/octet-stream"},
      {".xlsx", "application/octet-stream"},
      {".docx", "application/octet-stream"},
      {".xsl", "application/octet-stream"},
      {".ini", "application/octet-stream"},
      {".sql", "application/octet-stream"},
      {".db", "application/octet-stream"},
      // File names and paths: the text from the last "." unless a separator follows.
      {"index.html", "text/html"},
      {"/srv/www/Excel/report.xls", "application/excel"},
      {"archive.tar.gz", "application/x-compressed"},
      {"/docs.v2/readme", "application/octet-stream"},
      {"C:\\web.site\\readme", "application/octet-stream"},
      {"file.txt:stream", "application/octet-stream"},
      {"/dir.d/index.html", "text/html"},
  };
  // Streaming the argument into the failure message names the case that failed, since the loop
  // itself gives no line per case.
  for (const Case& c : cases) EXPECT_EQ(GetMimeType(c.argument), c.type) << c.argument;
}

}  // namespace
}  // namespace velmora
