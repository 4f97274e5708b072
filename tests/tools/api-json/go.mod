module zr/api-json

go 1.19
