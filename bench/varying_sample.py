"""Pump station lines as a device at the full rate of its line prints them: four pumps, each line
with its own time to the millisecond and its own readings, from a fixed seed (the same bytes every
run). Unlike the sample log, which repeats every 3.8 KB, nothing here repeats but the lines' form.
Usage: varying_sample.py BYTES > FILE"""
import random
import sys

rng = random.Random(7)
size = int(sys.argv[1])
lines, length, ms = [], 0, 6 * 3600 * 1000
while length < size:
    ms += rng.randint(3, 9)
    pump = rng.randint(1, 4)
    state = rng.choice(["IDLE", "RUN ", "FAULT"]) if rng.random() < 0.05 else (
        "IDLE" if pump == 3 else "RUN ")
    line = "%02d:%02d:%02d.%03d P%d %s pressure=%.2fbar flow=%.1fm3/h water=%.1fC\n" % (
        ms // 3600000 % 24, ms // 60000 % 60, ms // 1000 % 60, ms % 1000, pump, state,
        rng.gauss(3.1, 0.15), rng.gauss(12.2, 0.5), rng.gauss(17.8, 0.6))
    lines.append(line)
    length += len(line)
sys.stdout.write("".join(lines)[:size])
