// Workloads of pgjdbc (Debian's libpostgresql-jdbc-java), each on one connection over TCP to the
// tests' server. Run from source, with the driver on the class path:
//
//   java -cp /usr/share/java/postgresql.jar PgjdbcWorkloads.java WORKLOAD HOST PORT
import java.sql.BatchUpdateException;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.Properties;

public class PgjdbcWorkloads {
  static void check(boolean ok, String what) {
    if (!ok) throw new IllegalStateException(what);
  }

  static void batches(Connection c) throws Exception {
    try (Statement st = c.createStatement()) {
      st.execute("DROP TABLE IF EXISTS jdbc_batch");
      st.execute("CREATE TABLE jdbc_batch (id int PRIMARY KEY, v text)");
    }
    c.setAutoCommit(false);
    // A prepared batch: Parse, Bind and Execute for every row, one Sync at the end.
    try (PreparedStatement ps = c.prepareStatement("INSERT INTO jdbc_batch (id, v) VALUES (?, ?)")) {
      for (int i = 0; i < 500; i++) {
        ps.setInt(1, i);
        ps.setString(2, "j".repeat(i % 100));
        ps.addBatch();
      }
      int[] counts = ps.executeBatch();
      check(counts.length == 500, "insert batch");
    }
    try (Statement st = c.createStatement()) {
      for (int i = 0; i < 50; i++) st.addBatch("UPDATE jdbc_batch SET v = v || 's' WHERE id = " + (i * 7));
      check(st.executeBatch().length == 50, "statement batch");
    }
    c.commit();
    // A batch with a failing row: the server skips the rest of it.
    try (PreparedStatement ps = c.prepareStatement("INSERT INTO jdbc_batch (id, v) VALUES (?, ?)")) {
      for (int id : new int[] {1000, 1001, 5, 1002}) {
        ps.setInt(1, id);
        ps.setString(2, "late");
        ps.addBatch();
      }
      try {
        ps.executeBatch();
        check(false, "the duplicate went in");
      } catch (BatchUpdateException expected) {
        c.rollback();
      }
    }
    c.setAutoCommit(true);
  }

  static void cursors(Connection c) throws Exception {
    try (Statement st = c.createStatement()) {
      st.execute("DROP TABLE IF EXISTS jdbc_cur");
      st.execute("CREATE TABLE jdbc_cur AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 4000) g");
    }
    // setFetchSize inside a transaction: a named portal read by Executes with a row limit.
    c.setAutoCommit(false);
    long n = 0;
    try (PreparedStatement ps = c.prepareStatement("SELECT id, v FROM jdbc_cur WHERE id > ? ORDER BY id")) {
      ps.setFetchSize(300);
      for (int round = 0; round < 3; round++) {
        ps.setInt(1, round * 1000);
        try (ResultSet rs = ps.executeQuery()) {
          while (rs.next()) n++;
        }
      }
    }
    try (Statement st = c.createStatement()) {
      st.setFetchSize(700);
      try (ResultSet rs = st.executeQuery("SELECT id FROM jdbc_cur")) {
        while (rs.next()) n++;
      }
    }
    c.commit();
    check(n == 4000 + 3000 + 2000 + 4000, "rows read: " + n);
  }

  public static void main(String[] args) throws Exception {
    Properties p = new Properties();
    p.setProperty("user", "postgres");
    p.setProperty("sslmode", "disable");
    String url = "jdbc:postgresql://" + args[1] + ":" + args[2] + "/postgres";
    try (Connection c = DriverManager.getConnection(url, p)) {
      switch (args[0]) {
        case "pgjdbc-batches":
          batches(c);
          break;
        case "pgjdbc-cursors":
          cursors(c);
          break;
        default:
          throw new IllegalArgumentException("unknown workload " + args[0]);
      }
    }
    System.out.println("ok " + args[0]);
  }
}
