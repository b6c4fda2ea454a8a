#include "internal/db/db.h"

#include "internal/db/files.h"
#include "internal/db/log.h"

namespace db {

// Every statement carries IF NOT EXISTS, so running the text on a database that already has these
// tables and indexes leaves them as they are. SQLite looks up a foreign key's parent table only
// when rows change, so form_fields may name field_groups before that table is created.
const std::string_view schema = R"sql(
	CREATE TABLE IF NOT EXISTS orgs (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		name TEXT NOT NULL,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
	);

	CREATE TABLE IF NOT EXISTS org_domains (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		org_id INTEGER NOT NULL,
		domain TEXT NOT NULL,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		UNIQUE(org_id, domain),
		FOREIGN KEY (org_id) REFERENCES orgs(id) ON DELETE CASCADE
	);

	CREATE TABLE IF NOT EXISTS users (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		username TEXT NOT NULL UNIQUE,
		password_hash TEXT NOT NULL,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP
	);

	CREATE TABLE IF NOT EXISTS user_orgs (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		user_id INTEGER NOT NULL,
		org_id INTEGER NOT NULL,
		UNIQUE(user_id, org_id),
		FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
		FOREIGN KEY (org_id) REFERENCES orgs(id) ON DELETE CASCADE
	);

	CREATE TABLE IF NOT EXISTS sessions (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		user_id INTEGER NOT NULL,
		token TEXT NOT NULL UNIQUE,
		expires_at DATETIME NOT NULL,
		FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
	);

	CREATE TABLE IF NOT EXISTS pdfs (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		url TEXT NOT NULL,
		md5_hash TEXT NOT NULL UNIQUE,
		org_id INTEGER,
		status TEXT NOT NULL DEFAULT 'pending',
		error TEXT,
		custom_markdown TEXT,
		llm_status TEXT DEFAULT 'pending',
		llm_error TEXT,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		FOREIGN KEY (org_id) REFERENCES orgs(id)
	);

	CREATE TABLE IF NOT EXISTS form_fields (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		pdf_id INTEGER NOT NULL,
		field_index INTEGER NOT NULL,
		field_name TEXT NOT NULL,
		type TEXT NOT NULL DEFAULT 'text',
		custom_label TEXT,
		group_id INTEGER,
		llm_suggested_type TEXT,
		FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE,
		FOREIGN KEY (group_id) REFERENCES field_groups(id) ON DELETE SET NULL
	);

	CREATE TABLE IF NOT EXISTS field_groups (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		pdf_id INTEGER NOT NULL,
		group_type TEXT NOT NULL,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE
	);

	CREATE TABLE IF NOT EXISTS field_group_members (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		group_id INTEGER NOT NULL,
		field_id INTEGER NOT NULL,
		UNIQUE(group_id, field_id),
		FOREIGN KEY (group_id) REFERENCES field_groups(id) ON DELETE CASCADE,
		FOREIGN KEY (field_id) REFERENCES form_fields(id) ON DELETE CASCADE
	);

	CREATE TABLE IF NOT EXISTS markdown_versions (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		pdf_id INTEGER NOT NULL,
		markdown TEXT NOT NULL,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE
	);

	CREATE TABLE IF NOT EXISTS prompt_overrides (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		org_id INTEGER,
		pdf_id INTEGER,
		prompt_type TEXT NOT NULL,
		prompt_content TEXT NOT NULL,
		is_active BOOLEAN NOT NULL DEFAULT 1,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		FOREIGN KEY (org_id) REFERENCES orgs(id) ON DELETE CASCADE,
		FOREIGN KEY (pdf_id) REFERENCES pdfs(id) ON DELETE CASCADE
	);

	CREATE INDEX IF NOT EXISTS idx_form_fields_pdf_id ON form_fields(pdf_id);
	CREATE INDEX IF NOT EXISTS idx_form_fields_group_id ON form_fields(group_id);
	CREATE INDEX IF NOT EXISTS idx_org_domains_domain ON org_domains(domain);
	CREATE INDEX IF NOT EXISTS idx_sessions_token ON sessions(token);
	CREATE INDEX IF NOT EXISTS idx_user_orgs_user_id ON user_orgs(user_id);
	CREATE INDEX IF NOT EXISTS idx_user_orgs_org_id ON user_orgs(org_id);
	CREATE INDEX IF NOT EXISTS idx_field_groups_pdf_id ON field_groups(pdf_id);
	CREATE INDEX IF NOT EXISTS idx_field_group_members_group_id ON field_group_members(group_id);
	CREATE INDEX IF NOT EXISTS idx_prompt_overrides_org_type ON prompt_overrides(org_id, prompt_type);
	CREATE INDEX IF NOT EXISTS idx_prompt_overrides_pdf_type ON prompt_overrides(pdf_id, prompt_type);
	CREATE INDEX IF NOT EXISTS idx_markdown_versions_pdf_id ON markdown_versions(pdf_id);

	CREATE TABLE IF NOT EXISTS prompt_versions (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		prompt_override_id INTEGER NOT NULL,
		prompt_content TEXT NOT NULL,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		FOREIGN KEY (prompt_override_id) REFERENCES prompt_overrides(id) ON DELETE CASCADE
	);
	CREATE INDEX IF NOT EXISTS idx_prompt_versions_override_id ON prompt_versions(prompt_override_id);
	)sql";

// The schema already gives prompt_overrides this column, so only a table created without it
// accepts this statement.
const std::string_view migration = "ALTER TABLE prompt_overrides ADD COLUMN is_active BOOLEAN NOT NULL DEFAULT 1";

namespace {
// Passed to every Connection::Open as the time a connection waits for another's lock.
constexpr int kBusyTimeoutMs = 10000;
// The limit InitDB sets; Acquire blocks once this many connections are open.
constexpr int kMaxOpenConnections = 25;
}  // namespace

// A moved-from PooledConnection holds a null pointer, so only the object that still owns the
// connection returns it.
PooledConnection::~PooledConnection() {
  if (connection_) database_->Return(std::move(connection_));
}

// Close ends only the idle connections; borrowed ones later call Return on this object, so they
// must be back before it is destroyed.
Database::~Database() { Close(); }

// Wakes every waiter, since a higher limit, or zero or less for none, can let several blocked
// borrowers through at once.
void Database::SetMaxOpenConnections(int max_open) {
  std::lock_guard lock(mutex_);
  max_open_ = max_open;
  available_.notify_all();
}

Result<PooledConnection> Database::Acquire() {
  {
    std::unique_lock lock(mutex_);
    // Proceeds when the pool is closed, an idle connection waits, there is no limit, or a slot is
    // free; with a limit of 25 and 25 open, a borrower sleeps until Return or a failed open frees
    // one.
    available_.wait(lock, [&] { return closed_ || !idle_.empty() || max_open_ <= 0 || open_ < max_open_; });
    if (closed_) return std::unexpected(Error("database is closed"));
    // Idle connections are taken from the back, so the most recently returned one is lent first.
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(this, std::move(connection));
    }
    ++open_;  // reserve the slot while opening outside the lock
  }
  // Opening happens without the mutex, so a slow open does not hold up other borrowers or returns.
  auto opened = Connection::Open(path_, busy_timeout_ms_);
  if (opened && foreign_keys_) {
    // Enforcement belongs to the connection; one opened after InitDB needs it too.
    if (Status status = (*opened)->ExecScript("PRAGMA foreign_keys = ON"); !status) {
      opened = std::unexpected(std::move(status.error()));
    }
  }
  // Gives back the slot reserved above and wakes one waiter, which may then try its own open.
  if (!opened) {
    std::lock_guard lock(mutex_);
    --open_;
    available_.notify_one();
    return std::unexpected(std::move(opened.error()));
  }
  return PooledConnection(this, std::move(*opened));
}

void Database::Return(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mutex_);
    // When closed, or when kMaxIdle (2) connections already wait, the connection moves to to_close
    // and its slot is freed; to_close outlives the lock, so the connection closes after the mutex
    // is released.
    if (closed_ || idle_.size() >= kMaxIdle) {
      to_close = std::move(connection);
      --open_;
    } else {
      idle_.push_back(std::move(connection));
    }
    // Either an idle connection or a free slot now exists, so one waiter can proceed.
    available_.notify_one();
  }
}

Status Database::Exec(std::string_view text) {
  // The PooledConnection is destroyed after ExecScript has produced its status, handing the
  // connection back to the pool.
  auto connection = Acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->ExecScript(text);
}

void Database::EnableForeignKeysOnNewConnections() {
  std::lock_guard lock(mutex_);
  foreign_keys_ = true;
}

// Borrowed connections stay counted in open_ until Return subtracts them; the swapped-out idle
// ones are destroyed with to_close after the lock is released, and any later Acquire fails.
void Database::Close() {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    to_close.swap(idle_);
  }
}

Result<std::unique_ptr<Database>> InitDB(std::string_view dbPath) {
  // The path is the whole file name, "?" included; the busy time-out is a
  // setting of the handle rather than a parameter appended to the name.
  auto database = std::make_unique<Database>(std::string(dbPath), kBusyTimeoutMs);
  database->SetMaxOpenConnections(kMaxOpenConnections);

  if (Status status = database->Exec("PRAGMA journal_mode=WAL"); !status) {
    LogLine("warning: could not enable WAL mode: " + status.error().message());
  }
  // This runs on the first connection, which then goes back idle; the flag set next covers every
  // connection opened later, so each connection of the pool enforces foreign keys.
  if (Status status = database->Exec("PRAGMA foreign_keys = ON"); !status) {
    return std::unexpected(Error::Wrap("enabling foreign keys", std::move(status.error())));
  }
  database->EnableForeignKeysOnNewConnections();
  if (Status status = database->Exec(schema); !status) {
    return std::unexpected(Error::Wrap("creating schema", std::move(status.error())));
  }
  // Only an older prompt_overrides lacks the column; everywhere else this fails
  // with a duplicate-column error, which is expected and ignored.
  (void)database->Exec(migration);
  // By now the connection has read the database in WAL mode, so SQLite has
  // made -wal and -shm if no one else had them open.
  ShareCompanionFiles(database->path());
  return database;
}

}  // namespace db
