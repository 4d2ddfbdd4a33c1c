/*
 * Sorts the words of a command line into options and operands in one pass from left to right.
 * scan_arguments moves a single index over the words; an option that takes the next word as its
 * value moves the index on, so that word is not read again. Long names go through find_long, which
 * turns an abbreviation into the known option and, where that has a letter, into the letter. The
 * lookups therefore find -r and --recursive alike under 'r', and look by long name only among
 * options without a letter.
 */
#include "lib/argument_scan.h"

namespace tarvok {
namespace {

// The known long option that `name` names, exactly or as the only one it begins; nullptr when
// none or several do.
const LongOption* find_long(const OptionSyntax& syntax, std::string_view name) {
    const LongOption* found = nullptr;
    for (const LongOption& option : syntax.long_options) {
        if (option.name == name) return &option;
        if (option.name.substr(0, name.size()) == name) {
            // With "recursive" and "regexp" known, "rec" finds the first, while "re" begins both
            // and gives nullptr. Two entries of the same name don't count as ambiguous.
            if (found && found->name != option.name) return nullptr;
            found = &option;
        }
    }
    return found;
}

}  // namespace

bool ScannedArguments::has(char letter) const {
    for (const ScannedOption& option : options)
        if (option.letter == letter) return true;
    return false;
}

bool ScannedArguments::has(std::string_view long_name) const {
    for (const ScannedOption& option : options)
        if (option.letter == 0 && option.long_name == long_name) return true;
    return false;
}

// A later value replaces an earlier one, so -n 5 -n 7 gives "7"; an occurrence without a value
// leaves the earlier one standing. The pointer leads into `options` and lasts only as long as that
// vector is unchanged.
const std::string* ScannedArguments::value(char letter) const {
    const std::string* found = nullptr;
    for (const ScannedOption& option : options)
        if (option.letter == letter && option.value) found = &*option.value;
    return found;
}

const std::string* ScannedArguments::value(std::string_view long_name) const {
    const std::string* found = nullptr;
    for (const ScannedOption& option : options)
        if (option.letter == 0 && option.long_name == long_name && option.value)
            found = &*option.value;
    return found;
}

ScannedArguments scan_arguments(const std::vector<std::string>& arguments,
                                const OptionSyntax& syntax) {
    ScannedArguments scanned;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--") {
            for (++i; i < arguments.size(); ++i) scanned.operands.push_back(i);
            break;
        }
        // The length test covers both the empty word and "-", and makes word[1] below a real
        // character.
        if (word.size() < 2 || word[0] != '-') {
            if (syntax.first_operand_ends_options) {
                for (; i < arguments.size(); ++i) scanned.operands.push_back(i);
                break;
            }
            scanned.operands.push_back(i);
            continue;
        }
        if (word[1] == '-') {
            const std::size_t equals = word.find('=');
            // In "--name=value" the '=' is at 6, so the name is the 4 characters from 2 on.
            const std::string_view name =
                std::string_view(word).substr(2, equals == std::string::npos ? std::string::npos
                                                                             : equals - 2);
            ScannedOption option;
            option.index = i;
            const LongOption* known = find_long(syntax, name);
            if (known) {
                option.letter = known->letter;
                if (option.letter == 0) option.long_name = std::string(known->name);
            } else {
                option.long_name = std::string(name);
            }
            // A value after '=' is kept even for an option that takes none, and "--name=" gives an
            // empty value, not a missing one. The next word is taken whatever it looks like, even
            // "--"; at the end of the arguments the option stays without a value.
            if (equals != std::string::npos)
                option.value = word.substr(equals + 1);
            else if (known && known->takes_value && i + 1 < arguments.size())
                option.value = arguments[++i];
            scanned.options.push_back(std::move(option));
            continue;
        }
        for (std::size_t j = 1; j < word.size(); ++j) {
            ScannedOption option;
            option.index = i;
            option.letter = word[j];
            // With n as a valued letter, "-rn5" gives r and then n with "5". The break keeps the
            // value's characters from being read as letters.
            if (syntax.valued_letters.find(word[j]) != std::string_view::npos) {
                if (j + 1 < word.size())
                    option.value = word.substr(j + 1);
                else if (i + 1 < arguments.size())
                    option.value = arguments[++i];
                scanned.options.push_back(std::move(option));
                break;
            }
            scanned.options.push_back(std::move(option));
        }
    }
    return scanned;
}

}  // namespace tarvok
