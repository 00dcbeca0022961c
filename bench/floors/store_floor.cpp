// The floor of a large `user` answer: one plain program that reads the
// answer's text, parses it whole and stores every record in tables made from
// the stores' own schema (both stores, one WAL transaction each), then
// prints its peak resident kilobytes. The text is held once, beside the
// tree; nothing is released before the end.
// Usage: store_floor ANSWER_FILE VERIFIER_DB RANDOM_DB OUT_DIR
#include <cstdio>
#include <fstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

namespace {

long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A new store at `path` with the tables and indexes of the store at `from`.
SQLite::Database copySchema(const std::string& from, const std::string& path) {
  SQLite::Database src(from, SQLite::OPEN_READONLY);
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  SQLite::Statement q(src, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'");
  while (q.executeStep()) db.exec(q.getColumn(0).getString());
  return db;
}

std::string text(const nlohmann::json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: store_floor ANSWER_FILE VERIFIER_DB RANDOM_DB OUT_DIR\n");
    return 2;
  }
  // The text once, read straight into its string (a string stream and its
  // copy would hold it twice).
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::string answer(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(answer.data(), static_cast<std::streamsize>(answer.size()));
  const nlohmann::json tree = nlohmann::json::parse(answer);
  const std::string dir = argv[4];
  SQLite::Database verifier = copySchema(argv[2], dir + "/verifier.db");
  SQLite::Database random = copySchema(argv[3], dir + "/random.db");
  SQLite::Transaction tv(verifier), tr(random);
  SQLite::Statement insV(verifier,
                         "INSERT OR REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, "
                         "srp_verifier, srp_salt, user_status, uid, gid, totp_key, privilege, version) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement insR(random,
                         "INSERT OR REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, "
                         "last_login) VALUES (?, ?, ?, 1, ?, ?, 0)");
  long stored = 0;
  for (const auto& rec : tree.at("data").at("users")) {
    int i = 1;
    for (const char* key : {"id", "username", "displayName", "hashType", "hashMeta", "srpVerifier", "srpSalt",
                            "userStatus"})
      insV.bind(i++, text(rec, key));
    insV.bind(i++, rec.value("uid", 0));
    insV.bind(i++, rec.value("gid", 0));
    insV.bind(i++, text(rec, "totpKey"));
    insV.bind(i++, text(rec, "privilege"));
    insV.bind(i++, rec.value("version", 0));
    insV.exec();
    insV.reset();
    i = 1;
    for (const char* key : {"id", "username", "displayName", "hashType", "hashMeta"}) insR.bind(i++, text(rec, key));
    insR.exec();
    insR.reset();
    ++stored;
  }
  tv.commit();
  tr.commit();
  std::printf("{\"stored\":%ld,\"peak_kib\":%ld}\n", stored, peakKiB());
  return 0;
}
