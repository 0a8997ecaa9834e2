/*
 * Builds the exception with its text in UTF-16 and UTF-8, converted up front so that what() cannot
 * fail.
 */
#include "exception.h"

#include "text.h"

namespace core {

// utf8_ reads message_, which must stay declared first.
Exception::Exception(std::u16string message)
    : message_(std::move(message)), utf8_(toUtf8(message_))
{
}

void throwNotAnInteger(std::u16string_view text)
{
    std::u16string message;
    message.reserve(text.size() + 32);
    message += u"''";
    message += text;
    message += u"'' is not a valid integer value";
    throw Exception(std::move(message));
}

} // namespace core
