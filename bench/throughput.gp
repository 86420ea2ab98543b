# Achieved payload rate against the line's bound, per baud rate.
# Called with -e "data='FILE'; out='PNG'"; FILE has lines: baud bound achieved.
set terminal pngcairo size 800,480 font ",11"
set output out
set title "tapline against the paced simulator: payload rate and the line's bound"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set yrange [300:*]
set ylabel "payload bytes per second (log scale)"
set xlabel "baud rate"
set grid ytics
set key top left
plot data using 2:xtic(1) title "bound from the wire model" lc rgb "#999999", \
     '' using 3 title "tapline, measured" lc rgb "#1f77b4", \
     '' using 0:3:(sprintf("%.3f", $3 / $2)) with labels offset 0,1 notitle
