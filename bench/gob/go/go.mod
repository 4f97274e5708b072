module zr/gob-bench

go 1.19
