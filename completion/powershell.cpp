// PowerShell: one native argument completer with a tool tip for each word.

#include <sstream>

#include "completion/formats.h"

namespace completion {

namespace {

std::string PsQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += (c == '\'') ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

std::string PsList(const std::vector<std::string>& words) {
    std::vector<std::string> quoted;
    for (const std::string& word : words) quoted.push_back(PsQuoted(word));
    return "@(" + Joined(quoted, ", ") + ")";
}

// Completes the folders that begin with the word, between `open` and `close`,
// the body indented by `indent`.
std::string FolderCompletion(const std::string& open, const std::string& close, std::size_t indent) {
    const std::string in(indent, ' ');
    return open +
           in + "$cut = $wordToComplete.LastIndexOfAny([char[]]'\\/:')\n" +
           in + "$prefix = $wordToComplete.Substring(0, $cut + 1)\n" +
           in + "Get-ChildItem -Path ($wordToComplete + '*') -Directory -Force -ErrorAction SilentlyContinue |\n" +
           in + "    ForEach-Object {\n" +
           in + "        $text = $prefix + $_.Name\n" +
           in + "        if ($text -match '[\\s''`$]') { $text = \"'\" + $text.Replace(\"'\", \"''\") + \"'\" }\n" +
           in + "        [System.Management.Automation.CompletionResult]::new($text, $_.Name, 'ProviderContainer', "
                "$_.FullName)\n" +
           in + "    }\n" +
           in + "return\n" + close;
}

// The tables of one command line: its options, the words of their values and
// the tool tips, at `indent`.
void Tables(std::ostringstream& out, const Definition& definition, const std::string& indent, bool values) {
    out << indent << "$options = " << PsList(Spellings(definition, false)) << "\n"
        << indent << "$valueOptions = " << PsList(Spellings(definition, true)) << "\n"
        << indent << "$restMarkers = " << PsList(RestMarkers(definition)) << "\n";
    if (values) {
        out << indent << "$optionValues = [hashtable]::new([StringComparer]::Ordinal)\n"
            << indent << "$listValues = [hashtable]::new([StringComparer]::Ordinal)\n";
        for (const Option& option : definition.options)
            for (const std::string& spelling : option.spellings) {
                if (!option.values.empty())
                    out << indent << "$optionValues[" << PsQuoted(spelling) << "] = " << PsList(option.values) << "\n";
                if (!option.listWords.empty())
                    out << indent << "$listValues[" << PsQuoted(spelling) << "] = " << PsList(option.listWords)
                        << "\n";
            }
    }
    out << indent << "$tips = [hashtable]::new([StringComparer]::Ordinal)\n";
    for (const Option& option : definition.options)
        for (const std::string& spelling : option.spellings)
            out << indent << "$tips[" << PsQuoted(spelling) << "] = " << PsQuoted(option.description) << "\n";
}

// The words that begin the line may name a subcommand: its tables then take
// over, and the words of its name are dropped.
std::string Dispatch(const Definition& definition, bool values) {
    if (definition.subcommands.empty()) return "";
    std::ostringstream out;
    out << "    # The words that begin the line may name a subcommand, whose own\n"
        << "    # command line then completes what follows them.\n"
        << "    $folderArgument = $false\n";
    const char* keyword = "    if";
    for (const Subcommand& sub : definition.subcommands) {
        std::string test;
        for (std::size_t i = 0; i < sub.path.size(); ++i)
            test += " -and $words[" + std::to_string(i) + "] -ceq " + PsQuoted(sub.path[i]);
        const std::string depth = std::to_string(sub.path.size());
        if (sub.definition) {
            out << keyword << " ($words.Count -ge " << depth << test << ") {\n";
            Tables(out, *sub.definition, "        ", values);
            out << "        $commands = @()\n"
                << "        $folderArgument = $" << (sub.folderArgument ? "true" : "false") << "\n"
                << "        $words = @($words | Select-Object -Skip " << depth << ")\n";
        } else {
            out << keyword << " ($words.Count -ge " << depth << test << ") {\n"
                << "        if ($words.Count -gt " << depth << ") { return }\n"
                << "        $options = @()\n"
                << "        $valueOptions = @()\n"
                << "        $restMarkers = @()\n"
                << "        $commands = " << PsList(sub.next) << "\n"
                << "        $words = @()\n";
        }
        out << "    }";
        keyword = " elseif";
    }
    out << " elseif ($words.Count -eq 0) {\n"
        << "        $commands = " << PsList(definition.firstWords) << "\n"
        << "    }\n"
        << "\n";
    return out.str();
}

}  // namespace

// After a value option: its words, when it has a list of them.
const char VALUE_WORDS[] =
    "                    if ($optionValues.ContainsKey($word)) {\n"
    "                        $optionValues[$word] | Where-Object {\n"
    "                            $_.StartsWith($wordToComplete, [StringComparison]::Ordinal)\n"
    "                        } | ForEach-Object {\n"
    "                            [System.Management.Automation.CompletionResult]::new("
    "$_, $_, 'ParameterValue', $_)\n"
    "                        }\n"
    "                    }\n"
    "                    return  # else a number or a text\n"
    "                }\n";

std::string PowerShellCompletion(const Definition& definition, const ProgramDoc& doc) {
    std::ostringstream out;
    const std::string& program = doc.program;
    out << "# PowerShell argument completion for " << program << ".\n"
        << "# Generated from the " << program << " command-line definition; do not edit.\n"
        << "# Load it into a session, or from $PROFILE:  . <path>\\" << program << "-completion.ps1\n"
        << "\n"
        << "Register-ArgumentCompleter -Native -CommandName " << program << "," << program
        << ".exe -ScriptBlock {\n"
        << "    param($wordToComplete, $commandAst, $cursorPosition)\n"
        << "    $wordToComplete = [string]$wordToComplete\n"
        << "\n"
        << "    $options = " << PsList(Spellings(definition, false)) << "\n"
        << "    $valueOptions = " << PsList(Spellings(definition, true)) << "\n"
        << "    $restMarkers = " << PsList(RestMarkers(definition)) << "\n"
        << "    $commands = " << PsList(definition.commands) << "\n";
    bool anyValues = false;
    for (const Option& option : definition.options) anyValues = anyValues || !option.values.empty();
    const bool lists = !definition.subcommands.empty() || !doc.listValues.empty();
    if (lists) anyValues = AnyValueWords(definition);
    if (anyValues && lists) {
        out << "    # The words of the options that take one of a few, or a list of them.\n";
        std::ostringstream values;
        Tables(values, definition, "    ", true);
        // Only the value tables: the options and tips are written below.
        std::string text = values.str();
        const std::size_t from = text.find("    $optionValues");
        const std::size_t to = text.find("    $tips");
        out << text.substr(from, to - from);
    } else if (anyValues) {
        out << "    # The words of the options that take one of a few.\n"
            << "    $optionValues = [hashtable]::new([StringComparer]::Ordinal)\n";
        for (const Option& option : definition.options)
            for (const std::string& spelling : option.spellings)
                if (!option.values.empty())
                    out << "    $optionValues[" << PsQuoted(spelling) << "] = " << PsList(option.values)
                        << "\n";
    }
    out
        << "    # Option and command words are case-sensitive.\n"
        << "    $tips = [hashtable]::new([StringComparer]::Ordinal)\n";
    for (const Option& option : definition.options)
        for (const std::string& spelling : option.spellings)
            out << "    $tips[" << PsQuoted(spelling) << "] = " << PsQuoted(option.description) << "\n";
    for (const std::string& word : definition.commands)
        out << "    $tips[" << PsQuoted(word) << "] = " << PsQuoted(definition.commandDescription) << "\n";
    for (const Subcommand& sub : definition.subcommands)
        if (sub.path.size() == 1 && sub.definition)
            out << "    $tips[" << PsQuoted(sub.path.front()) << "] = " << PsQuoted(sub.definition->message) << "\n";
    out << "\n"
        << "    # The words before the one being completed, without the program's name.\n"
        << "    $words = @($commandAst.CommandElements |\n"
        << "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n"
        << "        Select-Object -Skip 1 | ForEach-Object { $_.Extent.Text })\n"
        << "\n"
        << Dispatch(definition, anyValues)
        << "    # Options may stand anywhere; each value option takes the next word,\n"
        << "    # whatever it looks like. The first other word is the command word.\n"
        << "    $command = $null\n"
        << "    $position = 0\n"
        << "    $rest = $false\n"
        << "    for ($i = 0; $i -lt $words.Count; $i++) {\n"
        << "        $word = $words[$i]\n"
        << "        if (-not $rest) {\n"
        << "            if ($restMarkers -ccontains $word) { $rest = $true; continue }\n"
        << "            if ($valueOptions -ccontains $word) {\n"
        << (anyValues && lists ? std::string(
                        "                if ($i + 1 -ge $words.Count) {\n"
                        "                    if ($listValues.ContainsKey($word)) {\n"
                        "                        # A list: the words after the last comma complete. A\n"
                        "                        # comma outside quotes would make an array, so a\n"
                        "                        # list of more than one word is quoted.\n"
                        "                        $typed = $wordToComplete.Trim([char[]]'''\"')\n"
                        "                        $cut = $typed.LastIndexOf(',')\n"
                        "                        $prefix = $typed.Substring(0, $cut + 1)\n"
                        "                        $last = $typed.Substring($cut + 1)\n"
                        "                        $listValues[$word] | Where-Object {\n"
                        "                            $_.StartsWith($last, [StringComparison]::Ordinal)\n"
                        "                        } | ForEach-Object {\n"
                        "                            $text = $prefix + $_\n"
                        "                            if ($cut -ge 0) { $text = \"'\" + $text + \"'\" }\n"
                        "                            [System.Management.Automation.CompletionResult]::new("
                        "$text, $_, 'ParameterValue', $_)\n"
                        "                        }\n"
                        "                        return\n"
                        "                    }\n") + VALUE_WORDS
            : anyValues ? std::string("                if ($i + 1 -ge $words.Count) {\n") + VALUE_WORDS
                      : "                if ($i + 1 -ge $words.Count) { return }  # a number or a text\n")
        << "                $i++\n"
        << "                continue\n"
        << "            }\n"
        << "            if ($options -ccontains $word -or $word -cmatch '^-[" << SwitchFlags(definition)
        << "]+$') { continue }\n"
        << "        }\n"
        << "        if ($null -eq $command) { $command = $word } else { $position++ }\n"
        << "    }\n"
        << "\n"
        << "    $candidates = @()\n"
        << "    $kind = 'ParameterValue'\n"
        << "    if (-not $rest -and $wordToComplete.StartsWith('-')) {\n"
        << "        $candidates = $options\n"
        << "        $kind = 'ParameterName'\n"
        << "    } elseif ($null -eq $command) {\n"
        << (definition.subcommands.empty() ? "" : FolderCompletion("        if ($folderArgument) {\n", "        }\n", 12))
        << "        $candidates = $commands\n"
        << "    } else {\n"
        << "        switch -CaseSensitive (\"$command $position\") {\n";
    for (const std::string& word : definition.commands) {
        const CommandDoc& command = DocOf(doc, word);
        for (std::size_t p = 0; p < command.argumentWords.size(); ++p)
            out << "            " << PsQuoted(word + " " + std::to_string(p)) << " { $candidates = "
                << PsList(command.argumentWords[p]) << " }\n";
        if (command.folderArgument)
            out << FolderCompletion("            " + PsQuoted(word + " 0") + " {\n", "            }\n", 16);
    }
    out << "        }\n"
        << "    }\n"
        << "    foreach ($candidate in $candidates) {\n"
        << "        if ($candidate.StartsWith($wordToComplete, [StringComparison]::Ordinal)) {\n"
        << "            $tip = if ($tips.ContainsKey($candidate)) { $tips[$candidate] } else { $candidate }\n"
        << "            [System.Management.Automation.CompletionResult]::new($candidate, $candidate, "
           "$kind, $tip)\n"
        << "        }\n"
        << "    }\n"
        << "}\n";
    return out.str();
}

}  // namespace completion
