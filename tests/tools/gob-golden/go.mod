module zr/gob-golden

go 1.19
