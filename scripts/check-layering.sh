#!/usr/bin/env bash
# Checks that the sources of src/ include only what docs/architecture.md allows: the
# table there ("| folder | holds | may use |") is the one statement of the layering, and
# this script reads it rather than keeping a copy of its own.
#
# Each row names a folder (`handler/`) and, in its "may use" cell, the folders whose
# headers the folder's files may include, separated by commas:
#   http, log, util                  any header of those folders;
#   storage (`backend.h` only)       only the headers named, of that folder;
#   everything                       any folder under src/;
#   nothing of ours                  no folder but its own.
# A folder may always include its own headers. Every folder under src/ needs a row, and
# every row a folder, so that a new folder is placed in the table before it is used.
#
#   scripts/check-layering.sh [ROOT]     (default: the repository holding this script)
#
# Prints one line per forbidden include, as file:line, the include and the folder's rule,
# and exits 1 when there is any; exits 2 when the table cannot be read.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

doc=docs/architecture.md
[[ -f $doc ]] || { echo "check-layering: $doc not found" >&2; exit 2; }

folders=()
for dir in src/*/; do
  folders+=("$(basename "$dir")")
done
mapfile -t sources < <(find src -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# One awk program: the first file is the document (its table becomes the rules), the
# others are the sources. FOLDERS is the list of folders under src/.
awk -v FOLDERS="${folders[*]}" -v DOC="$doc" '
function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
function fail_table(msg, line) { print DOC ":" line ": " msg > "/dev/stderr"; table_error = 1 }

# Reads one "may use" cell into the rules of folder f.
function read_rule(f, cell,    rest, item, depth, i, c, name, headers, n, parts, k) {
  rule_text[f] = cell
  gsub(/`/, "", cell)
  cell = trim(cell)
  if (cell == "everything") { everything[f] = 1; return }
  if (cell == "nothing of ours" || cell == "nothing") return
  # Split at the commas outside parentheses.
  rest = cell ","; item = ""; depth = 0
  for (i = 1; i <= length(rest); i++) {
    c = substr(rest, i, 1)
    if (c == "(") depth++
    if (c == ")") depth--
    if (c == "," && depth == 0) {
      item = trim(item)
      name = item; headers = ""
      if (index(item, "(") > 0) {
        name = trim(substr(item, 1, index(item, "(") - 1))
        headers = substr(item, index(item, "(") + 1)
        if (headers !~ /^[^()]+ only\)$/) {
          fail_table("cannot read \"" item "\": write `folder (`a.h`, `b.h` only)`", FNR)
          item = ""; continue
        }
        sub(/ only\)$/, "", headers)
      }
      sub(/\/$/, "", name)
      if (!(name in is_folder)) {
        fail_table("row " f "/ names \"" name "\", which is no folder under src/", FNR)
      } else if (headers == "") {
        allowed[f, name] = 1
      } else {
        n = split(headers, parts, ",")
        for (k = 1; k <= n; k++) allowed_header[f, name "/" trim(parts[k])] = 1
      }
      item = ""; continue
    }
    item = item c
  }
  if (depth != 0) fail_table("unbalanced parentheses in the cell of " f "/", FNR)
}

BEGIN {
  n = split(FOLDERS, list, " ")
  for (i = 1; i <= n; i++) is_folder[list[i]] = 1
}

# The document: the table whose header has the columns "folder" and "may use".
FILENAME == DOC {
  if ($0 !~ /^\|/) { in_table = 0; next }
  ncols = split($0, cols, "|")
  if (!in_table && !done_table) {
    folder_col = 0; use_col = 0
    for (i = 2; i < ncols; i++) {
      if (trim(cols[i]) == "folder") folder_col = i
      if (trim(cols[i]) == "may use") use_col = i
    }
    if (folder_col && use_col) { in_table = 1; done_table = 1; seen_table = 1; table_line = FNR }
    next
  }
  if (!in_table) next
  if ($0 ~ /^\|[- |:]+\|$/) next
  f = trim(cols[folder_col])
  gsub(/`/, "", f)
  sub(/\/$/, "", f)
  if (!(f in is_folder)) { fail_table("row \"" f "\" names no folder under src/", FNR); next }
  if (f in has_row) { fail_table("a second row for " f "/", FNR); next }
  has_row[f] = 1
  read_rule(f, cols[use_col])
  next
}

# The first source: the table is read, check that it covers every folder.
FNR == 1 && !checked_rows {
  checked_rows = 1
  if (!seen_table) { print DOC ": no table with the columns \"folder\" and \"may use\"" > "/dev/stderr"; exit 2 }
  for (g in is_folder)
    if (!(g in has_row)) fail_table("src/" g "/ has no row in the table", table_line)
  if (table_error) exit 2
}

# The sources: every quoted include whose first part is a folder under src/.
/^[ \t]*#[ \t]*include[ \t]*"/ {
  path = $0
  sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", path)
  sub(/".*$/, "", path)
  slash = index(path, "/")
  if (slash == 0) next
  target = substr(path, 1, slash - 1)
  if (!(target in is_folder)) next
  split(FILENAME, fparts, "/")
  f = fparts[2]
  if (target == f || (f in everything) || ((f, target) in allowed) || ((f, path) in allowed_header)) next
  printf "%s:%d: #include \"%s\": %s/ may use %s (%s)\n", FILENAME, FNR, path, f, trim(rule_text[f]), DOC
  violations++
}

END {
  if (table_error) exit 2
  if (violations) {
    printf "%d include(s) that the layering in %s forbids: move the code, or change the table if the layering itself changes\n", violations, DOC > "/dev/stderr"
    exit 1
  }
}
' "$doc" "${sources[@]}"
