// db/upgrade/3_to_4.sql, applied with psql as a user would, to a database of DB_VERSION 3
// (tests/fixtures/schema_v3.sql) that the real qm4270 filled: its rows stay as they were, it ends with
// the objects of a new database, and qm4270 goes on storing into it as the role it was granted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pg_throwaway.h"
#include "run_program.h"
#include "sim/test_image.h"
#include "store_test_data.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

const std::string SOURCE_DIR = QM4270_SOURCE_DIR;

// Every object of schema public as text: what a new and an upgraded database must agree on.
const char* const CATALOGUE = R"(
select kind, name, definition from (
  select 'column' as kind, c.relname || '.' || a.attname as name,
         format_type(a.atttypid, a.atttypmod) || ' not null ' || a.attnotnull || ' identity ' || a.attidentity::text
           || ' default ' || coalesce(pg_get_expr(d.adbin, d.adrelid), '') as definition
  from pg_attribute a
  join pg_class c on c.oid = a.attrelid
  left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
  where c.relnamespace = 'public'::regnamespace and c.relkind in ('r', 'v') and a.attnum > 0
    and not a.attisdropped
  union all select 'view', viewname, definition from pg_views where schemaname = 'public'
  union all select 'function', p.oid::regprocedure::text, pg_get_functiondef(p.oid)
            from pg_proc p where p.pronamespace = 'public'::regnamespace
  union all select 'trigger', t.tgname, pg_get_triggerdef(t.oid)
            from pg_trigger t join pg_class c on c.oid = t.tgrelid
            where c.relnamespace = 'public'::regnamespace and not t.tgisinternal
  union all select 'index', indexname, indexdef from pg_indexes where schemaname = 'public'
  union all select 'constraint', conname, pg_get_constraintdef(oid)
            from pg_constraint where connamespace = 'public'::regnamespace
  union all select 'db_info', k, v from db_info
) objects order by 1, 2, 3)";

class SchemaUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    const PgServer& server = pg_server();
    name_ = "upgrade_" + std::to_string(getpid());
    PgClient admin(conninfo("postgres"));
    admin.exec("create database " + name_ + " template template0");
    ProgramResult r = psql(SOURCE_DIR + "/tests/fixtures/schema_v3.sql");
    ASSERT_EQ(r.status, 0) << r.err;
    client_ = std::make_unique<PgClient>(conninfo(name_));
    client_->exec(store_test_station_sql(1, "HOME"));
    // The programs' role, granted its rights as the schema's comments say, before the upgrade.
    client_->exec("grant select, insert, update on all tables in schema public to " + server.tcp_user +
                  "; grant usage on all sequences in schema public to " + server.tcp_user);
    dir_ = make_temp_dir("schema-upgrade");
  }

  std::string conninfo(const std::string& database) const {
    const PgServer& server = pg_server();
    return "host=" + server.socket_dir + " port=" + std::to_string(server.port) + " user=" + server.superuser +
           " dbname=" + database;
  }

  ProgramResult psql(const std::string& file) const {
    const PgServer& server = pg_server();
    ProgramRun run;
    run.argv = {"/usr/bin/env", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server.socket_dir, "-p",
                std::to_string(server.port), "-U", server.superuser, "-d", name_, "-f", file};
    run.timeout_s = 120;
    return run_program(run);
  }

  // qm4270 over TCP as the programs' role, on a station of `records` records.
  ProgramResult update(int records, const std::string& faketime) {
    const PgServer& server = pg_server();
    std::string image = dir_ + "/station-" + std::to_string(records) + ".bin";
    write_image(image, make_test_image(partial_station(records, 5, 2)));
    ProgramRun run;
    run.argv = {program_path("qm4270"), "-d", "tcp:postgresql://127.0.0.1:" + std::to_string(server.port) + "/" + name_,
                "-u", server.tcp_user, "-p", server.tcp_password, "-s", "HOME"};
    run.env = sim_env_fast(image, 30);
    run.env["FAKETIME"] = faketime;
    run.env["QM4270_SIM_SECONDS_INTO_MINUTE"] = "50";
    run.timeout_s = 180;
    return run_program(run);
  }

  // Each stored row with the transaction that wrote it: a row rewritten gets a new xmin.
  Rows stored_rows() {
    return client_->rows(
        "select 'sample', sample_id, xmin::text, to_jsonb(s)::text from sample s "
        "union all select 'qm4270_sample', sample_id, xmin::text, to_jsonb(q)::text from qm4270_sample q "
        "union all select 'station', station_id, xmin::text, (to_jsonb(st) - 'pressure_offset_hpa')::text from station st "
        "union all select 'live_data', station_id, xmin::text, to_jsonb(l)::text from live_data l "
        "order by 1, 2");
  }

  std::string name_;
  std::unique_ptr<PgClient> client_;
  std::string dir_;
};

TEST_F(SchemaUpgrade, StoredRowsStayTheObjectsAreThoseOfANewDatabaseAndTheProgramsCarryOn) {
  ProgramResult r = update(100, "+0 x30");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(client_->value("select count(*) from qm4270_sample"), "99");
  const Rows before = stored_rows();

  r = psql(SOURCE_DIR + "/db/upgrade/3_to_4.sql");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored_rows(), before);
  EXPECT_EQ(client_->value("select pressure_offset_hpa from station"), "0");
  PgClient fresh(fresh_database().conninfo);
  EXPECT_EQ(client_->rows(CATALOGUE), fresh.rows(CATALOGUE));
  // The rain of every stored record is there, from the first one on.
  EXPECT_EQ(client_->rows("select count(*), count(rain_mm), min(rain_flag) from sample_weather"),
            (Rows{{"99", "98", "no previous record"}}));

  // A second run finds DB_VERSION 4 and changes nothing.
  r = psql(SOURCE_DIR + "/db/upgrade/3_to_4.sql");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("this script upgrades a database of DB_VERSION 3; this one has DB_VERSION 4"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(stored_rows(), before);

  // 100 minutes later, twenty more records, stored by the role granted before the upgrade.
  r = update(120, "+6000 x30");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Fetching records 99 to 118...\n"), std::string::npos) << r.out;
  EXPECT_EQ(client_->rows("select count(*), count(rain_mm) from sample_weather"), (Rows{{"119", "118"}}));
  // What the trigger kept as the records came is what a computation over the whole history gives.
  const char* rain = "select sample_id, rain_mm, rain_flag, rain_base from qm4270_rain order by 1";
  const Rows kept = client_->rows(rain);
  client_->exec("select qm4270_rain_refresh(1, '-infinity')");
  EXPECT_EQ(client_->rows(rain), kept);
}

}  // namespace
