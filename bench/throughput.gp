# Payload rate against the line's bound per baud rate (top), and its ratio to the bound (bottom).
# Called with -e "data='FILE'; out='PNG'"; FILE has lines: baud bound tapline bare.
set terminal pngcairo size 900,720 font ",11"
set output out
set multiplot layout 2,1 title "Draining a paced simulated controller with a backlog always waiting"

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set yrange [300:*]
set ylabel "payload bytes per second"
set grid ytics
set key top left
plot data using 2:xtic(1) title "bound from the wire model" lc rgb "#999999", \
     '' using 3 title "tapline" lc rgb "#1f77b4", \
     '' using 4 title "bare client" lc rgb "#ff7f0e"

unset logscale y
set style data linespoints
set yrange [*:1.005]
set xlabel "baud rate"
set ylabel "achieved / bound"
set key bottom left
set xrange [-0.5:4.5]
plot data using 0:($3 / $2):xtic(1) title "tapline" lw 2 pt 7 lc rgb "#1f77b4", \
     '' using 0:($4 / $2) title "bare client" lw 2 pt 5 lc rgb "#ff7f0e", \
     0.99 title "goal 0.99" dt 2 lc rgb "#2ca02c"
unset multiplot
