#pragma once

#include <KorvanaPlatform/sqlite/DatabaseValue.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvana::platform {

namespace detail {
class StatementHandle;
}

/// A prepared statement of one connection, with its arguments.
///
/// Obtained from `Database::prepare` inside a read or write block and used
/// only inside that block (the connection goes back to the pool when the block
/// ends). Values reach SQL only through bound parameters: by position
/// (1-based, `?` or `?NNN`) or by name (`:name`, `@name`, `$name`; the name may
/// be given with or without its prefix). Bindings stay in place across
/// executions until they are replaced or cleared. Every execution starts the
/// statement from the beginning. Failures throw `DatabaseError`.
class Statement {
public:
    explicit Statement(std::shared_ptr<detail::StatementHandle> handle);
    ~Statement();
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    /// The statement's SQL text as prepared.
    const std::string& sql() const;
    int parameterCount() const;
    std::vector<std::string> columnNames() const;

    // Each setter returns the statement itself; called on a temporary it
    // returns it by move, so `auto s = db.prepare(sql).arguments(x);` works.
    Statement& bind(int index, const DatabaseValue& value) &;
    Statement&& bind(int index, const DatabaseValue& value) && { return std::move(bind(index, value)); }
    Statement& bind(std::string_view name, const DatabaseValue& value) &;
    Statement&& bind(std::string_view name, const DatabaseValue& value) && { return std::move(bind(name, value)); }

    /// Replaces every binding with `arguments`, in order; their number must
    /// equal the statement's parameter count.
    Statement& setArguments(const std::vector<DatabaseValue>& arguments) &;
    Statement&& setArguments(const std::vector<DatabaseValue>& arguments) && { return std::move(setArguments(arguments)); }

    /// `setArguments` with each argument converted to a `DatabaseValue`;
    /// texts are bound from where they are, without a copy in between.
    template <class... Args>
    Statement& arguments(const Args&... args) &
    {
        startArguments(sizeof...(Args));
        int index = 0;
        (bindArgument(++index, args), ...);
        return *this;
    }
    template <class... Args>
    Statement&& arguments(const Args&... args) &&
    {
        return std::move(arguments(args...));
    }

    /// Binds one value at `index` as `arguments` binds each of its own, for
    /// statements whose arguments are bound one at a time (several rows'
    /// values in one statement).
    template <class T>
    Statement& bindArgumentAt(int index, const T& value) &
    {
        bindArgument(index, value);
        return *this;
    }

    /// Sets every parameter to NULL.
    Statement& clearBindings() &;
    Statement&& clearBindings() && { return std::move(clearBindings()); }

    /// Runs the statement to its end, discarding any rows.
    void execute();

    std::vector<Row> fetchAll();
    /// Steps through the rows one at a time, without a list of them: `onRow`
    /// sees each row as it is read and returns false to stop there. The row
    /// it sees is one object refilled at each step (its texts keep their
    /// buffers), valid only during the call: what is to be kept is copied
    /// out. The statement is reset afterwards, also when `onRow` throws, so
    /// it holds no read transaction open.
    template <class OnRow>
        requires std::is_invocable_r_v<bool, OnRow&, const Row&>
    void forEachRow(OnRow&& onRow)
    {
        stepRows([&onRow](const Row& row) { return static_cast<bool>(onRow(row)); });
    }
    /// The first row, or nothing when the statement yields none.
    std::optional<Row> fetchOne();

    /// The first column of the first row; nothing when there is no row or the
    /// value is NULL.
    template <class T>
    std::optional<T> fetchValue()
    {
        auto value = fetchFirstValue();
        if (!value || value->isNull()) {
            return std::nullopt;
        }
        return value->as<T>();
    }

    /// The first column of every row.
    template <class T>
    std::vector<T> fetchValues()
    {
        std::vector<T> result;
        for (const auto& value : fetchFirstColumn()) {
            result.push_back(value.as<T>());
        }
        return result;
    }

private:
    /// Checks that `count` arguments fill the parameters, then clears the
    /// bindings.
    void startArguments(std::size_t count);
    void bindText(int index, std::string_view text);

    template <class T>
    void bindArgument(int index, const T& value)
    {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            bindText(index, value);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (value) {
                bindText(index, *value);
            } else {
                bind(index, DatabaseValue());
            }
        } else {
            bind(index, DatabaseValue(value));
        }
    }

    std::optional<DatabaseValue> fetchFirstValue();
    void stepRows(const std::function<bool(const Row&)>& onRow);
    std::vector<DatabaseValue> fetchFirstColumn();

    std::shared_ptr<detail::StatementHandle> handle_;
};

} // namespace korvana::platform
