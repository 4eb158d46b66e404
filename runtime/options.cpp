// Command-line options. There is no option table and no parsing pass: each
// part of the runtime asks for the option it needs by scanning the raw
// argument vector, program name included, for the word "-" + name.
#include "options.h"

#include <cstring>

namespace {
// The word an option is written as on the command line.
bool is_option_word(const char* word, const char* name)
{
    return word && word[0] == '-' && std::strcmp(word + 1, name) == 0;
}

char* copy_of(const char* text, std::size_t length)
{
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}
}  // namespace

bool flagSet(const char* name, int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        if (is_option_word(argv[i], name)) return true;
    return false;
}

// The word after the first "-name" that has one; a "-name" in the last
// position has no value and the scan goes on.
char* getFlagValue(const char* name, int argc, char** argv)
{
    for (int i = 0; i + 1 < argc; ++i)
        if (is_option_word(argv[i], name) && argv[i + 1]) return copy_of(argv[i + 1], std::strlen(argv[i + 1]));
    return nullptr;
}

// For words of the form "-name=value": the key is the text before the first
// "=", the value the text after it (the whole word when it has no "=").
char* getOption(const char* name, int argc, char** argv)
{
    const std::size_t name_length = std::strlen(name);
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (!word) continue;
        const char* equals = std::strchr(word, '=');
        const std::size_t key_length = equals ? static_cast<std::size_t>(equals - word) : std::strlen(word);
        if (key_length != name_length + 1 || word[0] != '-' || std::strncmp(word + 1, name, name_length) != 0)
            continue;
        if (!equals) return copy_of(word, std::strlen(word));
        return copy_of(equals + 1, std::strlen(equals + 1));
    }
    return nullptr;
}
