module zr/gofmt-golden

go 1.19
