// The peer of template_bench: the same template filling with Apache POI
// (HSSF). One round opens the template, finds the workbook-level defined
// names that equal the result's column names (letter case ignored), writes
// the rows downwards from each named cell (numbers as numbers, texts as
// texts) and saves to a new file. The rows come from one of two sources:
//   db      the same query on the same SQLite file as template_bench, run in
//           every round through JDBC (Debian's sqlite-jdbc) on a connection
//           opened once before the rounds, as ours keeps its connection;
//   memory  values.tsv, which template_bench writes from that query, read
//           once before the rounds, so the rounds hold only the workbook
//           work.
// values.tsv also gives the column names and which columns are numbers.
//
//   java FillTemplatePoi rounds DIR WARMUP ROUNDS SOURCE   prints one JSON
//                                     line of per-round wall and CPU times
//                                     (ms, CPU of the whole process)
//   java FillTemplatePoi once DIR OUT SOURCE                one round, saved
//                                                          to OUT

import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

import org.apache.poi.hssf.usermodel.HSSFCell;
import org.apache.poi.hssf.usermodel.HSSFName;
import org.apache.poi.hssf.usermodel.HSSFRow;
import org.apache.poi.hssf.usermodel.HSSFSheet;
import org.apache.poi.hssf.usermodel.HSSFWorkbook;
import org.apache.poi.ss.util.CellReference;

public final class FillTemplatePoi {
    // The result: column names, which are numbers, and the values by column.
    private static final class Values {
        String[] names;
        boolean[] numeric;
        double[][] numbers;  // [column][row], for numeric columns
        String[][] texts;    // [column][row], for text columns
        int rows;
    }

    // A column and the cell its first value goes to.
    private static final class Target {
        int column;
        HSSFSheet sheet;
        int row;
        int cell;
    }

    private static Values readValues(File file) throws IOException {
        List<String> lines = Files.readAllLines(file.toPath(), StandardCharsets.ISO_8859_1);
        Values v = new Values();
        v.names = lines.get(0).split("\t", -1);
        String[] kinds = lines.get(1).split("\t", -1);
        int columns = v.names.length;
        v.rows = lines.size() - 2;
        v.numeric = new boolean[columns];
        v.numbers = new double[columns][];
        v.texts = new String[columns][];
        for (int c = 0; c < columns; c++) {
            v.numeric[c] = kinds[c].equals("number");
            if (v.numeric[c]) {
                v.numbers[c] = new double[v.rows];
            } else {
                v.texts[c] = new String[v.rows];
            }
        }
        for (int r = 0; r < v.rows; r++) {
            String[] fields = lines.get(r + 2).split("\t", -1);
            for (int c = 0; c < columns; c++) {
                if (v.numeric[c]) {
                    v.numbers[c][r] = Double.parseDouble(fields[c]);
                } else {
                    v.texts[c][r] = fields[c];
                }
            }
        }
        return v;
    }

    private static List<Target> findTargets(HSSFWorkbook book, Values v) {
        List<Target> targets = new ArrayList<>();
        for (int c = 0; c < v.names.length; c++) {
            for (int i = 0; i < book.getNumberOfNames(); i++) {
                HSSFName name = book.getNameAt(i);
                if (name.getSheetIndex() != -1 || !name.getNameName().equalsIgnoreCase(v.names[c])) {
                    continue;
                }
                CellReference ref = new CellReference(name.getRefersToFormula());
                HSSFSheet sheet = book.getSheet(ref.getSheetName());
                if (sheet == null) {
                    continue;
                }
                Target t = new Target();
                t.column = c;
                t.sheet = sheet;
                t.row = ref.getRow();
                t.cell = ref.getCol();
                targets.add(t);
            }
        }
        return targets;
    }

    private static final String SQL =
        "SELECT OrderNo, Customer, Item, Qty, UnitPrice FROM order_lines ORDER BY rowid";

    private static HSSFCell cellAt(Target t, int r) {
        HSSFRow row = t.sheet.getRow(t.row + r);
        if (row == null) {
            row = t.sheet.createRow(t.row + r);
        }
        HSSFCell cell = row.getCell(t.cell);
        if (cell == null) {
            cell = row.createCell(t.cell);
        }
        return cell;
    }

    // `db` null: the values read before the rounds; else the query's rows.
    private static void round(File template, Values v, Connection db, File out)
            throws IOException, SQLException {
        HSSFWorkbook book;
        try (InputStream in = new FileInputStream(template)) {
            book = new HSSFWorkbook(in);
        }
        List<Target> targets = findTargets(book, v);
        if (db == null) {
            for (int r = 0; r < v.rows; r++) {
                for (Target t : targets) {
                    HSSFCell cell = cellAt(t, r);
                    if (v.numeric[t.column]) {
                        cell.setCellValue(v.numbers[t.column][r]);
                    } else {
                        cell.setCellValue(v.texts[t.column][r]);
                    }
                }
            }
        } else {
            try (Statement statement = db.createStatement();
                 ResultSet rows = statement.executeQuery(SQL)) {
                for (int r = 0; rows.next(); r++) {
                    for (Target t : targets) {
                        HSSFCell cell = cellAt(t, r);
                        if (v.numeric[t.column]) {
                            cell.setCellValue(rows.getDouble(t.column + 1));
                        } else {
                            cell.setCellValue(rows.getString(t.column + 1));
                        }
                    }
                }
            }
        }
        try (OutputStream stream = new FileOutputStream(out)) {
            book.write(stream);
        }
        book.close();
    }

    private static long processCpuNanos() {
        return ((com.sun.management.OperatingSystemMXBean)
                ManagementFactory.getOperatingSystemMXBean()).getProcessCpuTime();
    }

    private static String jsonList(List<Double> values) {
        StringBuilder text = new StringBuilder("[");
        for (int i = 0; i < values.size(); i++) {
            text.append(i > 0 ? ", " : "").append(String.format(Locale.ROOT, "%.3f", values.get(i)));
        }
        return text.append("]").toString();
    }

    public static void main(String[] args) throws IOException, SQLException {
        if (args.length < 4) {
            System.err.println(
                "usage: FillTemplatePoi rounds DIR WARMUP ROUNDS SOURCE | once DIR OUT SOURCE");
            System.exit(2);
        }
        File dir = new File(args[1]);
        File template = new File(dir, "template.xls");
        Values v = readValues(new File(dir, "values.tsv"));
        String source = args[args.length - 1];
        Connection db = source.equals("db")
            ? DriverManager.getConnection("jdbc:sqlite:" + new File(dir, "orders.db").getPath())
            : null;
        if (args[0].equals("once")) {
            round(template, v, db, new File(args[2]));
            return;
        }
        int warmup = Integer.parseInt(args[2]);
        int rounds = Integer.parseInt(args[3]);
        File out = new File(dir, "poi_" + ProcessHandle.current().pid() + ".xls");
        for (int i = 0; i < warmup; i++) {
            round(template, v, db, out);
        }
        List<Double> wall = new ArrayList<>();
        List<Double> cpu = new ArrayList<>();
        for (int i = 0; i < rounds; i++) {
            long wallStart = System.nanoTime();
            long cpuStart = processCpuNanos();
            round(template, v, db, out);
            cpu.add((processCpuNanos() - cpuStart) / 1e6);
            wall.add((System.nanoTime() - wallStart) / 1e6);
        }
        out.delete();
        System.out.println("{\"wall_ms\": " + jsonList(wall) + ", \"cpu_ms\": " + jsonList(cpu) + "}");
    }
}
