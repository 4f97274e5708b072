// Workloads of pgx v4 (Debian's golang-github-jackc-pgx-v4-dev), each on one connection over TCP
// to the tests' server. Built offline against Debian's source tree:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go build -o pgx-workloads pgx_workloads.go
//	pgx-workloads WORKLOAD HOST PORT
package main

import (
	"context"
	"fmt"
	"os"
	"strings"

	"github.com/jackc/pgx/v4"
)

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func batch(ctx context.Context, c *pgx.Conn) {
	_, err := c.Exec(ctx, "DROP TABLE IF EXISTS pgx_batch")
	must(err)
	_, err = c.Exec(ctx, "CREATE TABLE pgx_batch (id int PRIMARY KEY, v text)")
	must(err)
	// One batch: every statement is written before the first answer is read.
	b := &pgx.Batch{}
	for i := 0; i < 300; i++ {
		b.Queue("INSERT INTO pgx_batch (id, v) VALUES ($1, $2)", i, strings.Repeat("b", i%70))
	}
	for i := 0; i < 100; i++ {
		b.Queue("UPDATE pgx_batch SET v = v || $1 WHERE id = $2", "u", i*3)
	}
	b.Queue("SELECT id, v FROM pgx_batch WHERE id < $1", 250)
	br := c.SendBatch(ctx, b)
	for i := 0; i < 400; i++ {
		_, err := br.Exec()
		must(err)
	}
	rows, err := br.Query()
	must(err)
	n := 0
	for rows.Next() {
		n++
	}
	must(rows.Err())
	must(br.Close())
	if n != 250 {
		must(fmt.Errorf("read %d rows", n))
	}
	// A batch with a failing statement in the middle: the server skips the rest of it.
	b = &pgx.Batch{}
	b.Queue("UPDATE pgx_batch SET v = 'before' WHERE id < $1", 5)
	b.Queue("INSERT INTO pgx_batch (id, v) VALUES ($1, $2)", 1, "duplicate")
	b.Queue("UPDATE pgx_batch SET v = 'after' WHERE id < $1", 5)
	br = c.SendBatch(ctx, b)
	_, err = br.Exec()
	must(err)
	if _, err = br.Exec(); err == nil {
		must(fmt.Errorf("the duplicate went in"))
	}
	br.Close()
}

func copyFrom(ctx context.Context, c *pgx.Conn) {
	_, err := c.Exec(ctx, "DROP TABLE IF EXISTS pgx_copy")
	must(err)
	_, err = c.Exec(ctx, "CREATE TABLE pgx_copy (id int, v text)")
	must(err)
	rows := make([][]interface{}, 2000)
	for i := range rows {
		rows[i] = []interface{}{int32(i), fmt.Sprintf("copied %d %s", i, strings.Repeat("c", i%90))}
	}
	// Query, CopyData and CopyDone go out without waiting for the server's CopyInResponse.
	n, err := c.CopyFrom(ctx, pgx.Identifier{"pgx_copy"}, []string{"id", "v"}, pgx.CopyFromRows(rows))
	must(err)
	if n != 2000 {
		must(fmt.Errorf("copied %d rows", n))
	}
	var count int
	must(c.QueryRow(ctx, "SELECT count(*) FROM pgx_copy").Scan(&count))
	if count != 2000 {
		must(fmt.Errorf("counted %d rows", count))
	}
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: pgx-workloads WORKLOAD HOST PORT")
		os.Exit(2)
	}
	ctx := context.Background()
	c, err := pgx.Connect(ctx, fmt.Sprintf("postgres://postgres@%s:%s/postgres?sslmode=disable", os.Args[2], os.Args[3]))
	must(err)
	switch os.Args[1] {
	case "pgx-batch":
		batch(ctx, c)
	case "pgx-copyfrom":
		copyFrom(ctx, c)
	default:
		must(fmt.Errorf("unknown workload %s", os.Args[1]))
	}
	must(c.Close(ctx))
	fmt.Println("ok", os.Args[1])
}
