/*
 * Renders a type name and its fields as one line, such as "<Item: id=4, unknown=x>", where the
 * second field has no label; without fields it gives "<Item: >".
 */
#include "KorvanaCommon/ObjectDescriptor.h"

namespace korvana::common {

std::string ObjectDescriptor::describe(std::string_view typeName, std::span<const Field> fields)
{
    std::string text = "<";
    text += typeName;
    text += ": ";
    bool first = true;
    for (const Field& field : fields) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += field.label ? std::string_view(*field.label) : std::string_view("unknown");
        text += '=';
        text += field.value;
    }
    text += '>';
    return text;
}

} // namespace korvana::common
