// The desktop's statements on the tables the Engine creates, prepared on a
// database made from the Engine's own schema text: a column or table named
// differently on either side fails here, before any user sees it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "extract_selected_images/copy_selected_images.hpp"
#include "pelnara/base/shared_schema.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "pelnara_server/sync_worker.hpp"
#include "server_data_sync/server_sync.hpp"

namespace pelnara {
namespace {

namespace sql = base::sqlite;

TEST(SharedTables, EveryDesktopStatementPreparesOnTheEngineSchema) {
  testing::TempFolder folder;
  auto db = sql::Connection::open(folder.path() / "shared.db", std::chrono::milliseconds(1000));
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec(base::kSharedSchema));

  struct Module {
    const char* name;
    std::vector<std::string_view> statements;
  };
  const std::vector<Module> modules = {
      {"server sync", server_data_sync::shared_table_statements()},
      {"selection copy", extract_selected_images::shared_table_statements()},
      {"upload-sync worker", cloud::shared_table_statements()},
  };
  for (const auto& module : modules) {
    EXPECT_FALSE(module.statements.empty()) << module.name;
    for (auto statement : module.statements) {
      auto prepared = db->prepare(statement);
      EXPECT_TRUE(prepared) << module.name << ": " << statement << "\n" << (prepared ? "" : prepared.error());
    }
  }
  // The check itself sees a wrong column name.
  EXPECT_FALSE(db->prepare("SELECT is_synched FROM file_uploads_v4"));
}

}  // namespace
}  // namespace pelnara
