// Small SQLite 3 helpers shared by both programs: one connection per
// operation with a busy timeout, bound values only, and writing transactions
// that start with BEGIN IMMEDIATE (a deferred reader that turns writer fails
// at once with "database is locked" instead of waiting).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pelnara::base::sqlite {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One SQLite value: NULL, 64-bit integer, real, text or blob.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// JSON scalars as SQLite values: integers stay 64-bit integers (so an id of
// 1700000000000 lands in a TEXT column as "1700000000000", never with ".0"),
// booleans become 0/1. Arrays, objects and integers beyond int64 fail.
template <class BasicJson>
Result<Value> value_from_json(const BasicJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return Value{nullptr};
    case nlohmann::json::value_t::boolean: return Value{std::int64_t{v.template get<bool>() ? 1 : 0}};
    case nlohmann::json::value_t::number_integer: return Value{v.template get<std::int64_t>()};
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail("integer too large for SQLite INTEGER");
      return Value{static_cast<std::int64_t>(u)};
    }
    case nlohmann::json::value_t::number_float: return Value{v.template get<double>()};
    case nlohmann::json::value_t::string: return Value{v.template get<std::string>()};
    case nlohmann::json::value_t::array: return fail("type 'list' is not supported");
    case nlohmann::json::value_t::object: return fail("type 'dict' is not supported");
    default: return fail("unsupported type");
  }
}

// A stored value as JSON: text as text (invalid UTF-8 replaced when dumped),
// blobs as text, numbers and NULL as themselves.
template <class BasicJson>
BasicJson value_to_json(const Value& v) {
  struct Visitor {
    BasicJson operator()(std::nullptr_t) const { return nullptr; }
    BasicJson operator()(std::int64_t i) const { return i; }
    BasicJson operator()(double d) const { return d; }
    BasicJson operator()(const std::string& s) const { return s; }
    BasicJson operator()(const Blob& b) const { return b.bytes; }
  };
  return std::visit(Visitor{}, v);
}

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Result<void> bind(int index, const Value& value);
  // Binds each value in turn; a failure names the parameter.
  Result<void> bind_all(const std::vector<Value>& values);
  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Result<void> run();

  int column_count() const;
  std::string column_name(int index) const;
  Value column(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

struct BusyWait;

class Connection {
 public:
  // Opens (creating when missing) the file for reading and writing; every
  // statement waits up to busy_timeout for another connection's lock,
  // retrying every fraction of a millisecond, then fails with "database is
  // locked".
  static Result<Connection> open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Result<void> exec(const std::string& sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  Connection(sqlite3* db, std::unique_ptr<BusyWait> busy_wait);
  sqlite3* db_;
  std::unique_ptr<BusyWait> busy_wait_;  // the busy handler's state, at a fixed address
};

// BEGIN IMMEDIATE on construction (check ok()); rolled back unless committed.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Connection& connection);
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ~ImmediateTransaction();

  const Result<void>& begun() const { return begun_; }
  Result<void> commit();

 private:
  Connection& connection_;
  Result<void> begun_;
  bool open_ = false;
};

// Prepares one statement, binds the values and runs it; the rows it changed.
Result<std::int64_t> run(Connection& connection, std::string_view sql, const std::vector<Value>& values = {});

// Runs `body` (returning Result<T>) inside BEGIN IMMEDIATE
// and commits when it succeeds; a failed begin skips the body, a failed body
// or commit rolls everything back. The result is the body's, or the error.
template <class Body>
auto in_immediate_transaction(Connection& connection, Body&& body) -> decltype(body()) {
  ImmediateTransaction transaction(connection);
  if (!transaction.begun()) return fail(transaction.begun().error());
  auto result = body();
  if (!result) return result;
  if (auto committed = transaction.commit(); !committed) return fail(committed.error());
  return result;
}

}  // namespace pelnara::base::sqlite
