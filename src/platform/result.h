#pragma once

#include <expected>
#include <string>
#include <utility>

// Failures are values: the error is the message text the user sees.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                   \
    ({                                                              \
        auto&& _try_result = (expr);                                \
        if (!_try_result)                                           \
            return std::unexpected<std::string>(                    \
                std::move(_try_result).error());                    \
        std::move(_try_result).value();                             \
    })
