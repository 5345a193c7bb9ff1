#pragma once

#include <expected>
#include <string>
#include <utility>

// Failures are values: the error is the message text the user sees. A
// result left unread is a warning (an error under -Werror): a failure must be
// handled or passed on, never dropped. `(void)` says a drop is meant.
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
};

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result)                                                                                              \
            return std::unexpected<std::string>(std::move(_try_result).error());                                       \
        std::move(_try_result).value();                                                                                \
    })
