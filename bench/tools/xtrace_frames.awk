# SPDX-License-Identifier: MIT
# Splits one client's xtrace log into frames and sums each kind of frame's requests by name.
#
# A frame of xpursuit (or of the reference) begins with the first of its 13 ClearArea requests;
# the whole-window clear of the shutdown (ClearArea 0 0 0 0) ends the last one. Frames with
# 26 fills are "ordinary", with 106 "crowd" (40 spectators: 80 more layers), anything else
# "other". Prints, per kind: "KIND frames N", "KIND request NAME COUNT BYTES" (totals; divide
# by frames), "KIND replies N" (round trips) and "KIND events N"; and "startup requests N".
function close_frame() {
  if (!in_frame)
    return
  kind = fills == 26 ? "ordinary" : fills == 106 ? "crowd" : "other"
  frames[kind]++
  for (request in count) {
    total_count[kind, request] += count[request]
    total_bytes[kind, request] += bytes[request]
    names[kind, request] = 1
  }
  replies[kind] += frame_replies
  events[kind] += frame_events
  delete count
  delete bytes
  fills = 0
  frame_replies = 0
  frame_events = 0
  in_frame = 0
}
/^[0-9]+:<:[0-9a-f]+: *[0-9]+: / {
  split($0, field, ":")
  length_bytes = field[4] + 0
  if (!match($0, /Request\([0-9,]+\): [A-Za-z]+/))
    next
  name = substr($0, RSTART, RLENGTH)
  sub(/.*: /, "", name)
  if (name == "ClearArea" && $0 ~ /x=0 y=0 width=0 height=0/) {
    close_frame()
    done = 1
    next
  }
  if (done)
    next
  if (name == "ClearArea") {
    clears++
    if (clears % 13 == 1) {
      close_frame()
      in_frame = 1
    }
  }
  if (!in_frame) {
    startup++
    next
  }
  count[name]++
  bytes[name] += length_bytes
  if (name == "PolyFillRectangle")
    fills++
  next
}
/^[0-9]+:>:[0-9a-f]+:[0-9]+: Reply to / {
  if (in_frame)
    frame_replies++
  next
}
/^[0-9]+:>:[0-9a-f]+: Event / {
  if (in_frame)
    frame_events++
}
END {
  close_frame()
  printf "startup requests %d\n", startup
  for (kind in frames)
    printf "%s frames %d\n%s replies %d\n%s events %d\n", kind, frames[kind], kind,
           replies[kind], kind, events[kind]
  for (key in names) {
    split(key, part, SUBSEP)
    printf "%s request %s %d %d\n", part[1], part[2], total_count[key], total_bytes[key]
  }
}
