// The database layer of one interpreter state: named data sources, the pool of idle MySQL
// connections, and the connections that hold an open transaction.
#pragma once

#include "db/datasource.h"
#include "db/mysql.h"
#include "db/query_result.h"
#include "db/request.h"
#include "error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::db {

// An idle connection; a COM_RESET_CONNECTION sent on return is answered on the next borrow.
struct PooledHandle {
    MySqlClient client;
    bool reset_pending = false;
};

class Dbal {
public:
    Dbal() = default;
    Dbal(Dbal const&) = delete;
    Dbal& operator=(Dbal const&) = delete;
    ~Dbal();

    // The layer with the sources of the file that TANVO_DATASOURCES names, if any.
    static Result<std::unique_ptr<Dbal>> make();

    DataSource const* datasource(std::string_view name) const;
    std::vector<std::string> datasource_names() const;
    Result<std::vector<std::string>> datasource_table_names(std::string_view name);
    size_t datasource_count() const { return m_datasources.size(); }
    // Stored under the name lowered; a later source of the same name replaces it.
    void add_datasource(DataSource);
    Result<void> load_datasources_file(std::string const& path);

    void configure_pool(uint64_t size);
    uint64_t max_handles() const { return m_max_handles; }
    bool pool_enabled() const { return m_pool_enabled; }
    size_t idle_connections() const;
    size_t pinned_connections() const;

    Result<QueryResult> execute_inline(InlineRequest);

private:
    Result<QueryResult> execute_mysql(DataSource const&, InlineRequest const&);
    Result<MySqlClient> borrow(std::string const& key, DataSource const&);
    void give_back(std::string const& key, MySqlClient, DataSource const&);

    std::map<std::string, std::vector<PooledHandle>> m_pool;
    // Connections whose session has a transaction open or autocommit off, by pool key: the
    // key's next request runs on it, pool on or off.
    std::map<std::string, MySqlClient> m_pinned;
    std::map<std::string, DataSource> m_datasources;
    uint64_t m_max_handles = 0;
    bool m_pool_enabled = false;
};

// The state's layer, made on first use.
Result<Dbal*> dbal_of(std::unique_ptr<Dbal>& slot);

}
