module zr/metrics-peer

go 1.19
