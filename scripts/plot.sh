#!/usr/bin/env bash
# Draws a Quenmar result file (Ptolemy plot text) as a PNG picture with
# gnuplot: one panel per chosen variable, stacked over one shared time axis
# (the same range and the same left edge in every panel), each panel labelled
# with `time` and its variable's name, the stored rows joined by lines
# without a marker on every point (so that a flat stretch stays a thin line).
#
#   scripts/plot.sh <result file> <png file> [variable ...]
#
# Without variables the panels are pulse.y, trapezoid.y and $dummy. The
# picture is 1000 pixels wide and 300 pixels high per panel.
#
# When the output step is a multiple of the period of a chosen $dummy or
# der($dummy) (0.01: the model's der($dummy) is sin(628.318530717*t)), their
# stored rows show one phase of each period only; one line on standard error
# says so and the picture is still drawn. The result file holds no
# parameters, so the periods of pulse.y and trapezoid.y are not known here.
#
# Exit status: 0 picture written; 1 the file is not a result file or not a
# whole one (a data set without the header's #IntervalSize rows), lacks a
# chosen data set, or the picture could not be drawn or written; 2 wrong
# usage. Every refusal is one line on standard error.
#
# Neither file name nor any variable name ever reaches gnuplot's command
# text: the data sets are extracted into a private temporary folder, gnuplot
# runs there on fixed file names, and the titles are passed as single-quoted
# gnuplot strings (no substitution of any kind happens inside those).
set -uo pipefail

program="plot.sh"
fail() { printf '%s: %s\n' "$program" "$1" >&2; exit "${2:-1}"; }

if [ $# -lt 2 ]; then
  fail "usage: scripts/plot.sh <result file> <png file> [variable ...]" 2
fi
result="$1"
picture="$2"
shift 2
if [ $# -gt 0 ]; then
  variables=("$@")
else
  variables=("pulse.y" "trapezoid.y" "\$dummy")
fi

command -v gnuplot >/dev/null 2>&1 || fail "gnuplot is not installed (scripts/setup.sh installs it)"

[ -e "$result" ] || fail "$result: no such file"
[ -d "$result" ] && fail "$result: is a directory, not a result file"
[ -r "$result" ] || fail "$result: cannot be read"
[ "$result" -ef "$picture" ] && fail "$picture: is the result file itself, which the picture would overwrite"

# Each variable once, in the order given.
chosen=()
for name in "${variables[@]}"; do
  case "$name" in
    "" | *$'\n'* | *$'\r'*) fail "a variable name must be one non-empty line" 2 ;;
  esac
  repeated=0
  for earlier in "${chosen[@]}"; do [ "$earlier" = "$name" ] && repeated=1; done
  [ "$repeated" -eq 0 ] && chosen+=("$name")
done
variables=("${chosen[@]}")

work="$(mktemp -d)" || fail "cannot create a temporary folder"
trap 'rm -rf -- "$work"' EXIT

# Extract the chosen data sets into panel<k>.dat, checking the file's shape
# on the way: every data set must hold the #IntervalSize rows of the header,
# or the file was cut short. The names come through the environment (awk
# leaves those values as they are) and the file through standard input (so
# that no file name is read as an awk assignment). fold breaks lines longer
# than 1 MiB, which no result file has, so that a file without line ends
# (such as /dev/zero) is refused at its first line instead of read for ever.
# On the way it notes in axis.txt the time range and the output step (the
# most frequent step between the rows of the first data set: the events add
# rows off the grid, but fewer) and which chosen variables alias at that step.
names="$(printf '%s\n' "${variables[@]}")"
if ! message="$( (cd "$work" && fold -b -w 1048576 | PLOT_NAMES="$names" awk '
  BEGIN {
    count = split(ENVIRON["PLOT_NAMES"], wanted, "\n")
    for (k = 1; k <= count; ++k) panel[wanted[k]] = k
    number = "^[-+]?(([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?|inf|nan)$"
    current = 0
    # The variables of the model with a fixed period: der($dummy) is
    # sin(628.318530717*t).
    fixed_period["$dummy"] = fixed_period["der($dummy)"] = 2 * 3.14159265358979324 / 628.318530717
  }
  function refuse(text) { print text; failed = 1; exit 1 }
  NR == 1 {
    if (index($0, "#Ptolemy Plot file") != 1) refuse("not a result file (no \"#Ptolemy Plot file\" header)")
    next
  }
  !in_data && /^#IntervalSize=/ {
    expected = substr($0, 15)
    if (expected !~ /^[0-9]+$/) refuse("not a result file (line " NR " is no row count)")
    expected += 0
    counted = 1
    next
  }
  /^DataSet: / {
    name = substr($0, 10)
    if (!(name in seen)) order[++sets] = name
    seen[name] = 1
    current = (name in panel) ? panel[name] : 0
    in_data = 1
    next
  }
  !in_data || $0 == "" { next }
  {
    comma = index($0, ", ")
    t = substr($0, 1, comma - 1); v = substr($0, comma + 2)
    if (comma == 0 || t !~ number || v !~ number)
      refuse("not a result file (line " NR " is not a data point)")
    ++rows[name]
    if (current) { print t, v > ("panel" current ".dat"); ++points[current] }
    if (name == order[1]) {
      t += 0
      if (rows[name] == 1) tmin = tmax = t
      else {
        if (t < tmin) tmin = t
        if (t > tmax) tmax = t
        if (t > previous) ++steps[sprintf("%.9g", t - previous)]
      }
      previous = t
    }
  }
  # The variables with a fixed period of which step is a multiple, and the
  # period, as one line "PERIOD NAME, NAME" (empty when there are none).
  function aliased(step,    k, ratio, whole, names, period) {
    names = ""
    for (k = 1; step > 0 && k <= count; ++k) {
      if (!(wanted[k] in fixed_period)) continue
      ratio = step / fixed_period[wanted[k]]
      whole = int(ratio + 0.5)
      if (whole >= 1 && ratio - whole <= 1e-6 * ratio && whole - ratio <= 1e-6 * ratio) {
        names = names (names == "" ? "" : ", ") wanted[k]
        period = fixed_period[wanted[k]]
      }
    }
    return names == "" ? "" : sprintf("%.6g %s", period, names)
  }
  END {
    if (failed) exit 1
    if (NR == 0) { print "not a result file (empty)"; exit 1 }
    for (k = 1; k <= count; ++k) {
      if (!(wanted[k] in seen)) { print "no data set " wanted[k]; exit 1 }
      if (!points[panel[wanted[k]]]) { print "data set " wanted[k] " has no points"; exit 1 }
    }
    for (k = 1; counted && k <= sets; ++k)
      if (rows[order[k]] + 0 != expected) {
        print "truncated result file (data set " order[k] " holds " rows[order[k]] + 0 " of the " expected \
              " rows of #IntervalSize)"
        exit 1
      }
    step = 0
    for (s in steps) if (steps[s] > most) { most = steps[s]; step = s + 0 }
    if (tmin < tmax) printf "%.17g %.17g", tmin, tmax > "axis.txt"
    else printf "- -" > "axis.txt"
    printf " %.6g\n%s\n", step, aliased(step) > "axis.txt"
  }
') < "$result")"; then
  fail "$result: ${message:-cannot be read}"
fi

# A gnuplot string literal: in single quotes only a doubled quote is special.
gnuplot_string() { local s="${1//\'/\'\'}"; printf "'%s'" "$s"; }

{ read -r tmin tmax step; read -r alias_period alias_names; } < "$work/axis.txt"
finite='^[-+]?[0-9]+([.][0-9]*)?([eE][-+]?[0-9]+)?$'

# The panels share the time axis: one x range for all (when the times give
# a finite one) and fixed margins, so that their left edges line up whatever
# the width of their tic labels. Margins and spacing are pixels turned into
# fractions of the picture's height.
panels=${#variables[@]}
height=$((300 * panels))
terminal="png"
if gnuplot -e 'set terminal' 2>&1 | grep -qw pngcairo; then terminal="pngcairo"; fi
{
  printf 'set terminal %s size 1000,%d noenhanced\n' "$terminal" "$height"
  printf "set output 'plot.png'\n"
  printf 'set multiplot layout %d,1 margins 0.12,0.98,%s,%s spacing 0,%s\n' "$panels" \
    "$(awk -v h="$height" 'BEGIN { printf "%.5f", 60 / h }')" \
    "$(awk -v h="$height" 'BEGIN { printf "%.5f", 1 - 20 / h }')" \
    "$(awk -v h="$height" 'BEGIN { printf "%.5f", 80 / h }')"
  printf 'set grid\nset key off\nset xlabel %s\n' "$(gnuplot_string "time")"
  # A little room above and below the curves: a level at the panel's edge
  # would hide in its frame.
  printf 'set offsets 0, 0, graph 0.05, graph 0.05\n'
  if [[ $tmin =~ $finite && $tmax =~ $finite ]]; then printf 'set xrange [%s:%s]\n' "$tmin" "$tmax"; fi
  k=1
  for name in "${variables[@]}"; do
    printf 'set ylabel %s\n' "$(gnuplot_string "$name")"
    printf "plot 'panel%d.dat' using 1:2 with lines linewidth 1.5\n" "$k"
    k=$((k + 1))
  done
  printf 'unset multiplot\nset output\n'
} > "$work/plot.gp"

if ! problem="$(cd "$work" && gnuplot plot.gp 2>&1)" || [ ! -s "$work/plot.png" ]; then
  fail "gnuplot could not draw the picture: $(printf '%s' "$problem" | tr '\n' ' ')"
fi
{ cat -- "$work/plot.png" > "$picture"; } 2>/dev/null || fail "$picture: cannot be written"
if [ -n "$alias_names" ]; then
  case "$alias_names" in
    *,*) whose="their" ;;
    *) whose="its" ;;
  esac
  printf '%s: %s: the output step %s is a multiple of %s period %s, so the stored rows show one phase of each period (aliasing)\n' \
    "$program" "$alias_names" "$step" "$whose" "$alias_period" >&2
fi
