// Whole-file reads and writes for tests that check what landed on disk.
#pragma once
#include <filesystem>
#include <string>

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file with `bytes`, making its folders first.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
