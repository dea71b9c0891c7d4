# SPDX-License-Identifier: MIT
# CHANGELOG.md as a Debian changelog (mode=debian) or as AppStream <release> lines (mode=appstream).
#   awk -v mode=debian -v package=NAME -v maintainer='Name <address>' -v newest_epoch=SECONDS \
#       [-v revision=N]
#   awk -v mode=appstream
# Each "## VERSION (YYYY-MM-DD)" heading opens an entry; "- " starts an item and indented lines
# continue it. An entry is dated at the start of its day, except the newest, which is dated
# newest_epoch (the last commit) when given, else noon of its day: Debian wants each entry later
# than the one before, and two versions may share a day. With a revision, each version is
# packaged as VERSION-REVISION (Debian's first packaging of that upstream version).

function two(n) { return sprintf("%02d", n) }

# Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar), into civil[].
function civil_from_days(days,    z, era, doe, yoe, doy, mp) {
  z = days + 719468
  era = int(z / 146097)
  doe = z - era * 146097
  yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
  doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
  mp = int((5 * doy + 2) / 153)
  civil["d"] = doy - int((153 * mp + 2) / 5) + 1
  civil["m"] = mp < 10 ? mp + 3 : mp - 9
  civil["y"] = yoe + era * 400 + (civil["m"] <= 2)
}

function days_from_civil(y, m, d,    era, yoe, doy, doe) {
  y -= m <= 2
  era = int(y / 400)
  yoe = y - era * 400
  doy = int((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5) + d - 1
  doe = yoe * 365 + int(yoe / 4) - int(yoe / 100) + doy
  return era * 146097 + doe - 719468
}

# The date as RFC 5322 writes it, in UTC.
function rfc_date(epoch,    days, secs) {
  days = int(epoch / 86400)
  secs = epoch - days * 86400
  civil_from_days(days)
  return weekday[(days + 4) % 7] ", " two(civil["d"]) " " month[civil["m"]] " " civil["y"] " " \
    two(int(secs / 3600)) ":" two(int(secs % 3600 / 60)) ":" two(secs % 60) " +0000"
}

function close_entry() {
  if (version == "" || mode != "debian")
    return
  if (item != "")
    print item
  item = ""
  printf "\n -- %s  %s\n", maintainer, rfc_date(entries > 1 ? entry_epoch : newest_epoch != "" ? newest_epoch : entry_epoch + 43200)
}

BEGIN {
  split("Sun Mon Tue Wed Thu Fri Sat", names, " ")
  for (i = 1; i <= 7; i++)
    weekday[i - 1] = names[i]
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", month, " ")
  if (mode != "debian" && mode != "appstream") {
    print "changelog.awk: mode must be debian or appstream" > "/dev/stderr"
    exit 2
  }
}

/^## / {
  if (!match($0, /^## [0-9]+\.[0-9]+\.[0-9]+ \([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/)) {
    print "CHANGELOG.md:" NR ": a version heading reads \"## X.Y.Z (YYYY-MM-DD)\"" > "/dev/stderr"
    failed = 1
    exit 1
  }
  close_entry()
  version = $2
  date = substr($3, 2, 10)
  entry_epoch = days_from_civil(substr(date, 1, 4) + 0, substr(date, 6, 2) + 0, substr(date, 9, 2) + 0) * 86400
  entries++
  if (mode == "appstream")
    printf "    <release version=\"%s\" date=\"%s\"/>\n", version, date
  else
    printf "%s%s (%s%s) unstable; urgency=medium\n\n", (entries > 1 ? "\n" : ""), package, version,
      (revision != "" ? "-" revision : "")
  next
}

version == "" || mode != "debian" { next }

/^- / {
  if (item != "")
    print item
  item = "  * " substr($0, 3)
  next
}

/^  +[^ ]/ && item != "" {
  sub(/^ +/, "")
  print item
  item = "    " $0
  next
}

/^$/ { next }

{
  print "CHANGELOG.md:" NR ": not an item or its continuation: " $0 > "/dev/stderr"
  failed = 1
  exit 1
}

END {
  if (failed)
    exit 1
  if (entries == 0) {
    print "CHANGELOG.md: no version heading" > "/dev/stderr"
    exit 1
  }
  close_entry()
}
