#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

// Failures are values: the error is the message text the user sees. A
// result left unread is a warning (an error under -Werror): a failure must be
// handled or passed on, never dropped. `(void)` says a drop is meant.
// Where a caller must tell failures apart, a module answers a record of its
// own in place of the text (process::Error): its `message` is that text, and
// the rest says what happened, so no caller reads the text to learn it.
// The message type is a template parameter so that it takes part in every
// signature's name, as it did in std::expected; otherwise g++ tags functions
// returning a Result inconsistently across translation units.
template <class T, class Message = std::string>
class [[nodiscard]] Result : public std::expected<T, Message> {
    using Base = std::expected<T, Message>;

public:
    using Base::Base;
    Result() = default;
    Result(Base other)
        : Base(std::move(other))
    {
    }
    // A record passed on where only the text is wanted becomes its message,
    // alone or in a result.
    template <class Record>
    requires(std::same_as<Message, std::string> && !std::same_as<Record, std::string>
                 && requires(Record record) { std::string(std::move(record.message)); })
    Result(std::unexpected<Record> failure)
        : Base(std::unexpect, std::move(failure.error().message))
    {
    }
    template <class Record>
    requires(std::same_as<Message, std::string> && !std::same_as<Record, std::string>
                 && requires(Record record) { std::string(std::move(record.message)); })
    Result(Result<T, Record> other)
        : Base(with_message(std::move(other)))
    {
    }

private:
    template <class Record>
    static Base with_message(Result<T, Record>&& other)
    {
        if (!other)
            return Base(std::unexpect, std::move(other.error().message));
        if constexpr (std::is_void_v<T>)
            return Base();
        else
            return Base(std::move(*other));
    }
};

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

// Unwraps a Result or returns its error from the enclosing function: a
// record stays whole where the enclosing function answers one, and becomes
// its message where it answers text.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result)                                                                                              \
            return std::unexpected(std::move(_try_result).error());                                                    \
        std::move(_try_result).value();                                                                                \
    })
