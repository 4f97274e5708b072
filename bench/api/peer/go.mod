module zr/bench-api

go 1.19

require zr/api-json v0.0.0

replace zr/api-json => ../../../tests/tools/api-json
