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

}  // namespace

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
    if (anyValues) {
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
    out << "\n"
        << "    # The words before the one being completed, without the program's name.\n"
        << "    $words = @($commandAst.CommandElements |\n"
        << "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n"
        << "        Select-Object -Skip 1 | ForEach-Object { $_.Extent.Text })\n"
        << "\n"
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
        << (anyValues ? "                if ($i + 1 -ge $words.Count) {\n"
                        "                    if ($optionValues.ContainsKey($word)) {\n"
                        "                        $optionValues[$word] | Where-Object {\n"
                        "                            $_.StartsWith($wordToComplete, [StringComparison]::Ordinal)\n"
                        "                        } | ForEach-Object {\n"
                        "                            [System.Management.Automation.CompletionResult]::new("
                        "$_, $_, 'ParameterValue', $_)\n"
                        "                        }\n"
                        "                    }\n"
                        "                    return  # else a number or a text\n"
                        "                }\n"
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
        << "        $candidates = $commands\n"
        << "    } else {\n"
        << "        switch -CaseSensitive (\"$command $position\") {\n";
    for (const std::string& word : definition.commands) {
        const CommandDoc& command = DocOf(doc, word);
        for (std::size_t p = 0; p < command.argumentWords.size(); ++p)
            out << "            " << PsQuoted(word + " " + std::to_string(p)) << " { $candidates = "
                << PsList(command.argumentWords[p]) << " }\n";
        if (command.folderArgument)
            out << "            " << PsQuoted(word + " 0") << " {\n"
                << "                $cut = $wordToComplete.LastIndexOfAny([char[]]'\\/:')\n"
                << "                $prefix = $wordToComplete.Substring(0, $cut + 1)\n"
                << "                Get-ChildItem -Path ($wordToComplete + '*') -Directory -Force "
                   "-ErrorAction SilentlyContinue |\n"
                << "                    ForEach-Object {\n"
                << "                        $text = $prefix + $_.Name\n"
                << "                        if ($text -match '[\\s''`$]') { $text = \"'\" + "
                   "$text.Replace(\"'\", \"''\") + \"'\" }\n"
                << "                        [System.Management.Automation.CompletionResult]::new("
                   "$text, $_.Name, 'ProviderContainer', $_.FullName)\n"
                << "                    }\n"
                << "                return\n"
                << "            }\n";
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
