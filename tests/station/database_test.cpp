// The unit-record database on SQLite, through the library: URLs, the schema and its migration,
// records stored once, the spool sent from where it was left, the store that keeps a station
// going while the database is away, and the questions' output forms. (The same on PostgreSQL,
// and through halyard-cli, is in tests/station-db.)
#include <gtest/gtest.h>
#include <station/db/database.h>
#include <station/db/dbstore.h>
#include <station/db/queries.h>
#include <station/record.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace halyard::station::db {
namespace {

// A record as the station makes it, with the fields the database looks at.
Json Record(const std::string& port, const std::string& result, const std::string& start,
            const std::string& serial = "0012ABCD0F0F", int retries = 0) {
    Json record;
    record["id"] = NewRecordId();
    record["station"] = "line-1";
    record["start"] = start;
    record["end"] = start;
    record["port"] = port;
    record["operation"] = "program";
    record["settingsFile"] = "/srv/line.wpx";
    record["settingsSha256"] = std::string(64, 'a');
    record["identity"] = 0xAC02;
    record["kind"] = "handset";
    record["model"] = "Veltra Plus";
    record["firmware"] = "3.04";
    record["serial"] = serial;
    record["stage"] = result == "ok" ? "verified" : "connected";
    record["retries"] = retries > 0 ? Json{{"02ab", retries}} : Json::object();
    record["result"] = result;
    record["error"] = result == "ok" ? Json() : Json("no answer");
    record["seconds"] = 0.25;
    return record;
}

class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "station_db_XXXXXX");
        folder = mkdtemp(name.data());
        std::string error;
        url = *DatabaseUrl::Parse((folder / "units.db").string(), error);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::unique_ptr<Database> Open() {
        std::string error;
        std::unique_ptr<Database> db = Database::Open(url, error);
        EXPECT_TRUE(db) << error;
        return db;
    }
    long long Count(Database& db, const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(db.Execute(sql, {}, &rows, error)) << error;
        return rows.empty() || !rows[0][0] ? -1 : std::stoll(*rows[0][0]);
    }
    void AppendLines(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::app | std::ios::binary) << text;
    }

    std::filesystem::path folder;
    DatabaseUrl url;
};

TEST(DatabaseUrlTest, FormsSchemesAndHiddenPasswords) {
    std::string error;
    auto file = DatabaseUrl::Parse("/var/lib/line/units.db", error);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, DatabaseUrl::Kind::Sqlite);
    EXPECT_EQ(file->target, "/var/lib/line/units.db");
    EXPECT_EQ(DatabaseUrl::Parse("sqlite:units.db", error)->target, "units.db");
    EXPECT_EQ(DatabaseUrl::Parse("sqlite:///srv/units.db", error)->target, "/srv/units.db");
    auto server = DatabaseUrl::Parse("postgresql://line:s3cret@db.factory/units", error);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->kind, DatabaseUrl::Kind::Postgresql);
    EXPECT_EQ(server->target, "postgresql://line:s3cret@db.factory/units");
    EXPECT_EQ(server->Shown(), "postgresql://line:***@db.factory/units");
    EXPECT_EQ(
        DatabaseUrl::Parse("postgres:///units?host=/run/pg&password=x&user=y", error)->Shown(),
        "postgres:///units?host=/run/pg&password=***&user=y");
    EXPECT_EQ(DatabaseUrl::Parse("postgresql://line@db/units", error)->Shown(),
              "postgresql://line@db/units");
    EXPECT_EQ(DatabaseUrl::Parse("./odbc:units", error)->target, "./odbc:units");
    EXPECT_EQ(DatabaseUrl::Parse("line 1:units.db", error)->target, "line 1:units.db");
    for (const char* bad : {"mysql://db/units", "sqlite:", "", "http://x", "odbc:units"}) {
        error.clear();
        EXPECT_FALSE(DatabaseUrl::Parse(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST_F(DatabaseTest, ARecordIsStoredOnceWithItsUnitStationAndRetries) {
    auto db = Open();
    ASSERT_TRUE(db);
    int version = 0;
    std::string error;
    ASSERT_TRUE(db->SchemaVersion(version, error));
    EXPECT_EQ(version, kSchemaVersion);
    const Json record = Record("H1", "ok", "2026-12-10T08:00:00.000Z", "0012ABCD0F0F", 3);
    bool inserted = false;
    ASSERT_TRUE(StoreRecord(*db, record, nullptr, inserted, error)) << error;
    EXPECT_TRUE(inserted);
    ASSERT_TRUE(StoreRecord(*db, record, nullptr, inserted, error)) << error;
    EXPECT_FALSE(inserted);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM operations"), 1);
    EXPECT_EQ(Count(*db, "SELECT retries FROM operations"), 3);
    EXPECT_EQ(Count(*db, "SELECT tries FROM operation_retries WHERE ps_key = '02ab'"), 3);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM units"), 1);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM stations"), 1);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM settings_files"), 1);

    // An older record of the unit sent late moves its first sighting, not what it is now.
    Json older = Record("H2", "ok", "2026-12-01T08:00:00.000Z");
    older["firmware"] = "3.01";
    ASSERT_TRUE(StoreRecord(*db, older, nullptr, inserted, error)) << error;
    std::vector<Row> unit;
    ASSERT_TRUE(db->Execute("SELECT firmware, first_seen, last_seen FROM units", {}, &unit, error));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0][0], "3.04");
    EXPECT_EQ(unit[0][1], "2026-12-01T08:00:00.000Z");
    EXPECT_EQ(unit[0][2], "2026-12-10T08:00:00.000Z");

    Json broken = record;
    broken.erase("id");
    EXPECT_FALSE(StoreRecord(*db, broken, nullptr, inserted, error));

    // A record edited by hand, with fields of the wrong type, is stored as far as it can be: a
    // database that refused it would hold up every record after it in the spool.
    Json odd = Record("H3", "ok", "2026-12-10T09:00:00.000Z", std::string("00AB\0CD", 7));
    odd["identity"] = "handset";
    odd["seconds"] = "slow";
    odd["retries"] = Json{{"02ab", "many"}, {"02ac", 1e12}, {"02ad", 2}};
    odd["dryRun"] = "yes";
    ASSERT_TRUE(StoreRecord(*db, odd, nullptr, inserted, error)) << error;
    std::vector<Row> row;
    ASSERT_TRUE(
        db->Execute("SELECT identity, seconds, retries, dry_run, serial FROM operations "
                    "WHERE port = 'H3'",
                    {}, &row, error));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_FALSE(row[0][0]);
    EXPECT_FALSE(row[0][1]);
    EXPECT_EQ(row[0][2], "2");
    EXPECT_EQ(row[0][3], "0");
    EXPECT_EQ(row[0][4], "00ABCD");
}

TEST_F(DatabaseTest, AFirstVersionDatabaseIsMigratedAndANewerOneRefused) {
    std::string error;
    {
        auto db = Database::Connect(url, error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->Execute(R"(
            CREATE TABLE schema_version (version INTEGER NOT NULL);
            CREATE TABLE stations (name TEXT PRIMARY KEY, first_seen TEXT NOT NULL,
                                   last_seen TEXT NOT NULL);
            CREATE TABLE settings_files (sha256 TEXT PRIMARY KEY, path TEXT,
                                         first_seen TEXT NOT NULL);
            CREATE TABLE units (serial TEXT PRIMARY KEY, identity INTEGER, kind TEXT, model TEXT,
                                firmware TEXT, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
            CREATE TABLE operations (seq INTEGER PRIMARY KEY AUTOINCREMENT,
                id TEXT NOT NULL UNIQUE, station TEXT NOT NULL REFERENCES stations (name),
                start_time TEXT NOT NULL, end_time TEXT NOT NULL, port TEXT,
                operation TEXT NOT NULL, dry_run INTEGER NOT NULL DEFAULT 0, settings_file TEXT,
                settings_sha256 TEXT REFERENCES settings_files (sha256), identity INTEGER,
                kind TEXT, model TEXT, firmware TEXT, serial TEXT REFERENCES units (serial),
                stage TEXT, result TEXT NOT NULL, error TEXT, seconds DOUBLE PRECISION,
                stored_at TEXT NOT NULL);
            INSERT INTO schema_version VALUES (1);
            INSERT INTO stations VALUES ('old', '2025-01-01T00:00:00.000Z',
                                         '2025-01-01T00:00:00.000Z');
            INSERT INTO operations (id, station, start_time, end_time, port, operation, identity,
                                    result, seconds, stored_at)
                VALUES ('0123', 'old', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:01.000Z',
                        'P1', 'read', 44034, 'ok', 1.5, '2025-01-01T00:00:02.000Z');
        )",
                                error))
            << error;
    }
    auto db = Open();
    ASSERT_TRUE(db);
    int version = 0;
    ASSERT_TRUE(db->SchemaVersion(version, error));
    EXPECT_EQ(version, 2);
    // The old row is read back as a record built from its columns; new ones store whole.
    bool inserted = false;
    ASSERT_TRUE(
        StoreRecord(*db, Record("H1", "ok", "2026-12-10T08:00:00.000Z"), nullptr, inserted, error))
        << error;
    std::vector<Json> records;
    ASSERT_TRUE(QueryUnits(*db, Filter{}, records, error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["id"], "0123");
    EXPECT_EQ(records[1]["identity"], 44034);
    EXPECT_EQ(records[1]["seconds"], 1.5);
    EXPECT_EQ(records[0]["settingsFile"], "/srv/line.wpx");

    ASSERT_TRUE(db->Execute("UPDATE schema_version SET version = 3", error));
    db.reset();
    EXPECT_FALSE(Database::Open(url, error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST_F(DatabaseTest, TheSpoolIsSentFromWhereItWasLeftAndOnlyWholeRecords) {
    auto db = Open();
    ASSERT_TRUE(db);
    const std::filesystem::path spool = folder / "spool.jsonl";
    const Json first = Record("H1", "ok", "2026-12-10T08:00:00.000Z", "0000000000A1");
    const Json second = Record("H2", "failed", "2026-12-10T08:00:01.000Z", "0000000000A2");
    AppendLines(spool, first.dump() + "\nnot a record\n" + second.dump() + "\n{\"id\":");
    uint64_t position = 0;
    SendCounts counts;
    std::string error;
    ASSERT_TRUE(SendSpool(*db, "host", spool, position, counts, error)) << error;
    EXPECT_EQ(counts.sent, 2u);
    EXPECT_EQ(counts.skipped, 1u);
    // The line being written is left for the next time, and so is the position.
    const uint64_t whole = std::filesystem::file_size(spool) - std::string("{\"id\":").size();
    EXPECT_EQ(position, whole);
    uint64_t stored = 0;
    ASSERT_TRUE(SentPosition(*db, "host", SpoolKey(spool), stored, error));
    EXPECT_EQ(stored, whole);

    // The rest of the line arrives: only it is sent.
    const Json third = Record("H3", "ok", "2026-12-10T08:00:02.000Z", "0000000000A3");
    AppendLines(spool, third.dump().substr(6) + "\n");
    counts = {};
    ASSERT_TRUE(SendSpool(*db, "host", spool, position, counts, error)) << error;
    EXPECT_EQ(counts.sent, 1u);
    EXPECT_EQ(counts.already, 0u);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM operations"), 3);
    // Records go in in the spool's order.
    std::vector<Row> order;
    ASSERT_TRUE(db->Execute("SELECT port FROM operations ORDER BY seq", {}, &order, error));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0][0], "H1");
    EXPECT_EQ(order[2][0], "H3");

    // A spool replaced by a shorter one is sent from its start: nothing twice.
    std::filesystem::remove(spool);
    AppendLines(spool, first.dump() + "\n");
    counts = {};
    ASSERT_TRUE(SendSpool(*db, "host", spool, position, counts, error)) << error;
    EXPECT_EQ(counts.already, 1u);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM operations"), 3);
}

TEST_F(DatabaseTest, AStationGoesOnWhileTheDatabaseIsAwayAndItsRecordsFollow) {
    const std::filesystem::path spool = folder / "log.jsonl";
    // A read-only database file: the records wait, and the operator is told once.
    { ASSERT_TRUE(Open()); }
    ASSERT_EQ(::chmod(url.target.c_str(), 0444), 0);
    DatabaseStore store(url, spool, "host");
    store.retryInterval = std::chrono::milliseconds(50);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store.Store(Record("H" + std::to_string(i), "ok", "2026-12-10T08:00:00.000Z",
                                       "00000000000" + std::to_string(i)),
                                error))
            << error;
    }
    std::vector<std::string> notices;
    for (int wait = 0; wait < 100 && notices.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        notices = store.TakeNotices();
    }
    // Several tries later, still one notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> more = store.TakeNotices();
    EXPECT_TRUE(more.empty()) << more.front();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("read-only"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(spool.string()), std::string::npos) << notices[0];

    // It comes back while the station runs: everything arrives.
    ASSERT_EQ(::chmod(url.target.c_str(), 0644), 0);
    notices = store.Finish(std::chrono::seconds(10));
    EXPECT_TRUE(store.TakeNotices().empty());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("reachable again"), std::string::npos) << notices[0];
    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM operations"), 3);
}

TEST_F(DatabaseTest, AtTheEndTheRecordsThatWaitAreCounted) {
    const std::filesystem::path spool = folder / "log.jsonl";
    std::string error;
    DatabaseUrl nowhere =
        *DatabaseUrl::Parse((folder / "no" / "such" / "units.db").string(), error);
    DatabaseStore store(nowhere, spool, "host");
    ASSERT_TRUE(store.Open(error)) << error;
    ASSERT_TRUE(store.Store(Record("H1", "ok", "2026-12-10T08:00:00.000Z"), error));
    ASSERT_TRUE(store.Store(Record("H2", "ok", "2026-12-10T08:00:00.000Z"), error));
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> notices = store.Finish(std::chrono::seconds(10));
    // A database that cannot be reached is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().find("2 records wait in the spool " + spool.string()),
              std::string::npos)
        << notices.back();
    // The spool holds them whole for db sync.
    std::ifstream in(spool);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(IsUnitRecord(Json::parse(line)));
        ++lines;
    }
    EXPECT_EQ(lines, 2u);
}

TEST_F(DatabaseTest, QuestionsFiltersAndReportFigures) {
    auto db = Open();
    ASSERT_TRUE(db);
    std::string error;
    bool inserted = false;
    // H1 fails every second time and needs retries; H2 always passes.
    for (int i = 0; i < 6; ++i) {
        const std::string start =
            "2026-12-0" + std::to_string(1 + i % 2) + "T08:00:0" + std::to_string(i) + ".000Z";
        ASSERT_TRUE(StoreRecord(
            *db, Record("H1", i % 2 ? "failed" : "ok", start, "0000000000B" + std::to_string(i), 2),
            nullptr, inserted, error))
            << error;
        ASSERT_TRUE(StoreRecord(*db, Record("H2", "ok", start, "0000000000C" + std::to_string(i)),
                                nullptr, inserted, error))
            << error;
    }
    Filter filter;
    filter.port = "H1";
    filter.result = "failed";
    std::vector<Json> records;
    ASSERT_TRUE(QueryUnits(*db, filter, records, error)) << error;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_GT(records[0]["start"].get<std::string>(), records[1]["start"].get<std::string>());

    filter = {};
    filter.since = NormalTime("2026-12-02");
    filter.limit = 4;
    records.clear();
    ASSERT_TRUE(QueryUnits(*db, filter, records, error)) << error;
    EXPECT_EQ(records.size(), 4u);
    for (const Json& record : records) {
        EXPECT_EQ(record["start"].get<std::string>().substr(0, 10), "2026-12-02");
    }

    Report report;
    ASSERT_TRUE(QueryReport(*db, Filter{}, report, error)) << error;
    ASSERT_EQ(report.ports.size(), 2u);
    EXPECT_EQ(report.ports[0].port, "H1");
    EXPECT_EQ(report.ports[0].units, 6);
    EXPECT_EQ(report.ports[0].failed, 3);
    EXPECT_EQ(report.ports[0].retries, 12);
    EXPECT_DOUBLE_EQ(report.ports[0].Yield(), 50.0);
    EXPECT_EQ(report.ports[1].retries, 0);
    ASSERT_EQ(report.stations.size(), 1u);
    EXPECT_EQ(report.stations[0].ok, 9);
    ASSERT_EQ(report.days.size(), 2u);
    EXPECT_EQ(report.days[0].day, "2026-12-01");
    EXPECT_EQ(report.days[0].units, 6);
    EXPECT_EQ(ReportJson(report)["ports"][0]["yield"], 50.0);
}

TEST(QueryFormsTest, TimesCsvAndTables) {
    EXPECT_EQ(NormalTime("2026-12-10"), "2026-12-10T00:00:00.000Z");
    EXPECT_EQ(NormalTime("2026-12-10T08:05"), "2026-12-10T08:05:00.000Z");
    EXPECT_EQ(NormalTime("2026-12-10T08:05:09.5Z"), "2026-12-10T08:05:09.500Z");
    for (const char* bad : {"yesterday", "2026-13-01", "2026-12-10T25:00", "2026-12-10x"}) {
        EXPECT_FALSE(NormalTime(bad)) << bad;
    }
    EXPECT_EQ(CsvLine({"=HYPERLINK(\"x\")", "+1", "-2", "@A", "a,b", "plain", ""}),
              "\"'=HYPERLINK(\"\"x\"\")\",'+1,'-2,'@A,\"a,b\",plain,");
    EXPECT_EQ(TextTable({"A", "LONGER"}, {{"x\x1b[2J", "1"}}), "A      LONGER\nx [2J  1\n");
}

}  // namespace
}  // namespace halyard::station::db
