# Sums the "[powercut] <sweep> shard i/n: ..." lines that the power-cut
# runner (tests/powercut/cut_runner.h) prints for each shard of a sweep.
/^\[powercut\] [A-Za-z0-9]+ shard [0-9]+\/[0-9]+:/ {
  w = $2
  line = $0
  sub(/^[^:]*: /, "", line)
  n = split(line, parts, ", ")
  for (i = 1; i <= n; i++) {
    m = split(parts[i], words, " ")
    key = words[1]; for (j = 2; j < m; j++) key = key " " words[j]
    val = words[m]
    if (key == "mutations") mut[w] = val
    else sum[w, key] += val
  }
  if (!(w in names)) { names[w] = 1; order[++count] = w; if (length(w) > width) width = length(w) }
  next
}
# "[powercut] damaged images shard i/n: flips N, boots M, ..."
/^\[powercut\] damaged images shard / {
  line = $0
  sub(/^[^:]*: /, "", line)
  n = split(line, parts, ", ")
  for (i = 1; i <= n; i++) {
    m = split(parts[i], words, " ")
    key = words[1]; for (j = 2; j < m; j++) key = key " " words[j]
    dmg[key] += words[m]
    if (!(key in dmgseen)) { dmgseen[key] = 1; dmgorder[++dmgkeys] = key }
  }
  next
}
/^\[powercut\]   lost / { lost[$0] = 1 }
/^\[powercut\]   cut points where/ { strict += $NF }
END {
  if (width < 8) width = 8
  printf "%-*s %9s %11s %13s %9s %8s %10s\n", width, "sweep", "mutations", "cut points", "double cuts", "boots", "failing", "lost-at"
  for (i = 1; i <= count; i++) {
    w = order[i]
    printf "%-*s %9d %11d %13d %9d %8d %10d\n", width, w, mut[w], sum[w, "cut points"], sum[w, "double-cut points"], sum[w, "boots"], sum[w, "failing"], sum[w, "cut points that lost variables"]
    tc += sum[w, "cut points"]; td += sum[w, "double-cut points"]; tb += sum[w, "boots"]; tf += sum[w, "failing"]; tl += sum[w, "cut points that lost variables"]
  }
  printf "%-*s %9s %11d %13d %9d %8d %10d\n", width, "total", "", tc, td, tb, tf, tl
  printf "cut points in all (single + double): %d\n", tc + td
  printf "cut points where the Next-tested validity rule would read otherwise: %d\n", strict
  if (dmgkeys > 0) {
    line = ""
    for (i = 1; i <= dmgkeys; i++) line = line (i > 1 ? ", " : "") dmgorder[i] " " dmg[dmgorder[i]]
    print "damaged images: " line
  }
  for (l in lost) print l
}
