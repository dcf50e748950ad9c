// Test helper: the message of the exception of type Error that a call throws.
#pragma once

#include <string>

// "accepted" when the call returns normally; other exception types propagate.
template <class Error, class Call>
std::string error_text(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "accepted";
}
