#!/usr/bin/env bash
# The benchmark's chart: each job's time against the register's size, the
# tool's beside its peers' (dd, sqlite3, psql) on the same axes, both
# log-scaled, one panel a job, as one SVG image on standard output.
#
#   bench/chart.sh RESULTS > results.svg
#
# RESULTS holds the points bench/run.sh gathered (bench/lib.sh's
# result_row): a job, the register's records, the series (ours or the
# peer's name) and the median time in microseconds, tab-separated, one a
# line. A time of less than 10 µs (a figure less its baseline that came
# out at nothing) is drawn at 10 µs.
set -euo pipefail

(($# == 1)) || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

awk -F '\t' '
function log10(v) { return log(v) / log(10) }
function floor_(v) { return v == int(v) || v >= 0 ? int(v) : int(v) - 1 }
function ceil_(v) { return v == int(v) ? v : (v > 0 ? int(v) + 1 : int(v)) }
function escape(t) { gsub(/&/, "\\&amp;", t); gsub(/</, "\\&lt;", t); gsub(/>/, "\\&gt;", t); return t }
function label(v) {  # a power of ten, as text
    if (v >= 1e6) return (v / 1e6) "M"
    if (v >= 1e3) return (v / 1e3) "k"
    return v
}
function ms(v) { return v >= 1000 ? sprintf("%.0f s", v / 1000) : sprintf("%g ms", v) }
{
    job = $1; records = $2 + 0; series = $3; us = $4 + 0
    if (!(job in job_index)) { job_index[job] = ++jobs; job_name[jobs] = job }
    j = job_index[job]
    key = j SUBSEP series
    if (!(key in series_index)) { series_index[key] = ++series_count[j]; series_name[j, series_count[j]] = series }
    s = series_index[key]
    t = us / 1000; if (t < 0.01) t = 0.01
    n = ++points[j, s]; px[j, s, n] = records; py[j, s, n] = t
    if (!(j in lo_y) || t < lo_y[j]) lo_y[j] = t
    if (!(j in hi_y) || t > hi_y[j]) hi_y[j] = t
    if (lo_x == "" || records < lo_x) lo_x = records
    if (hi_x == "" || records > hi_x) hi_x = records
}
END {
    if (jobs == 0) { print "chart.sh: no results" > "/dev/stderr"; exit 1 }
    split("#1f4e9a #c2410c #15803d #7e22ce", colour, " ")
    columns = 4; pw = 300; ph = 250; left = 52; top = 34; iw = 226; ih = 150
    rows = int((jobs + columns - 1) / columns)
    width = columns * pw; height = rows * ph + 60
    x0 = floor_(log10(lo_x)); x1 = ceil_(log10(hi_x)); if (x1 == x0) x1 = x0 + 1
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"11\">\n", width, height, width, height
    printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
    printf "<text x=\"12\" y=\"22\" font-size=\"15\">Time against the register'"'"'s size (records), both axes log-scaled: the tool (solid) and its peers (dashed); medians</text>\n"
    for (j = 1; j <= jobs; j++) {
        ox = ((j - 1) % columns) * pw; oy = 40 + int((j - 1) / columns) * ph
        y0 = floor_(log10(lo_y[j])); y1 = ceil_(log10(hi_y[j])); if (y1 == y0) y1 = y0 + 1
        printf "<g transform=\"translate(%d,%d)\">\n", ox, oy
        printf "<text x=\"%d\" y=\"16\" font-size=\"13\" font-weight=\"bold\">%s</text>\n", left, escape(job_name[j])
        printf "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#999\"/>\n", left, top, iw, ih
        for (d = x0; d <= x1; d++) {
            gx = left + (d - x0) / (x1 - x0) * iw
            printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#eee\"/>", gx, top, gx, top + ih
            printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", gx, top + ih + 14, label(10 ^ d)
        }
        for (d = y0; d <= y1; d++) {
            gy = top + ih - (d - y0) / (y1 - y0) * ih
            printf "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#eee\"/>", left, gy, left + iw, gy
            printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 4, gy + 4, ms(10 ^ d)
        }
        for (s = 1; s <= series_count[j]; s++) {
            c = colour[(s - 1) % 4 + 1]
            path = ""
            for (n = 1; n <= points[j, s]; n++) {
                gx = left + (log10(px[j, s, n]) - x0) / (x1 - x0) * iw
                gy = top + ih - (log10(py[j, s, n]) - y0) / (y1 - y0) * ih
                path = path sprintf("%s%.1f,%.1f", n == 1 ? "" : " ", gx, gy)
                dots = dots sprintf("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>", gx, gy, c)
            }
            dash = series_name[j, s] == "ours" ? "" : " stroke-dasharray=\"5,3\""
            printf "<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"%s/>%s\n", path, c, dash, dots
            dots = ""
            printf "<text x=\"%d\" y=\"%d\" fill=\"%s\">%s %s</text>\n", left, top + ih + 28 + 12 * (s - 1), c, \
                series_name[j, s] == "ours" ? "\342\200\224" : "- -", escape(series_name[j, s] == "ours" ? "the tool" : series_name[j, s])
        }
        printf "</g>\n"
    }
    print "</svg>"
}' "$1"
