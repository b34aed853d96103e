#!/usr/bin/env bash
# Lays out the embedded demo in a folder (made when missing) that the server
# is then started in:
#   demo/install.sh FOLDER
# The folder is both the server's working folder and its HTML directory, so
# the workbooks it writes under Excel/ and the files uploaded to it can be
# downloaded. Copied anew every time: the front end's pages, the JavaScript
# client module and the report template (templates/). Made only when
# missing: the SQLite database demo.db from demo.sql, and webserver.ini with
# a transport key of its own.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:?usage: demo/install.sh FOLDER}"
mkdir -p "$DIR/templates"
DIR="$(cd "$DIR" && pwd)"

cp -f "$ROOT"/demo/html/* "$DIR"/
cp -f "$ROOT"/clients/js/*.js "$DIR"/
cp -f "$ROOT"/demo/templates/*.xls "$DIR/templates/"
if [ ! -f "$DIR/demo.db" ]; then
  sqlite3 "$DIR/demo.db" < "$ROOT/demo/demo.sql"
fi
if [ ! -f "$DIR/webserver.ini" ]; then
  # The transport key is a secret: a new one for every demo folder.
  key="$(od -An -tx1 -N20 /dev/urandom | tr -d ' \n')"
  sed -e "s|@HTML@|$DIR/|" -e "s|@KEY@|$key|" "$ROOT/demo/webserver.ini.in" > "$DIR/webserver.ini"
  chmod 600 "$DIR/webserver.ini"
fi
# A demo folder made before served the pages from demo/html/.
sed -i "s|^HTMLDirectory=.*|HTMLDirectory=$DIR/|" "$DIR/webserver.ini"
