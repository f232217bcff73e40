# The rotation curve of a "tirvanox run" CSV export with its two components:
#   tirvanox run --output curve.csv
#   gnuplot -e "input='curve.csv'; output='curve.png'" examples/plot_rotation_curve.gp
# Columns are found by name in the file's header row; lines starting with '#'
# (the head) are skipped.
if (!exists("input")) input = 'curve.csv'
if (!exists("output")) output = 'curve.png'

set datafile separator ','
set datafile commentschars '#'
set key autotitle columnheader
set terminal pngcairo size 900,600 noenhanced
set output output
set title 'Rotation curve: ' . input
set xlabel 'distance from the centre (kpc)'
set ylabel 'orbital speed (km/s)'
set grid
set key top right
plot input using 'distance_kpc':'model_speed_kms' with linespoints pt 7 ps 0.5 lw 2 title 'model (bulge and disk)', \
     ''    using 'distance_kpc':'bulge_speed_kms' with lines lw 2 dt 2 title 'bulge', \
     ''    using 'distance_kpc':'disk_speed_kms' with lines lw 2 dt 3 title 'disk', \
     ''    using 'distance_kpc':'point_mass_speed_kms' with lines lw 1 title 'point model: 2.2e41 kg in the centre'
