/*
 * Checks the BigInt routines (hex and byte conversion, bit queries, magnitude sums, modular
 * powers, size limits and fatal misuse), then compares random results against Python's integers.
 * Value wraps one BigInt so each test owns its values and frees them on scope exit. Its hex() is
 * how every result is read back. The PythonReference tests first compute every case with BigInt
 * and record it as a text line plus our answer. They then run all lines through one Python process
 * and compare the answers one by one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BASE/bigint.h"
#include "runtime/vela-core.h"

namespace fs = std::filesystem;

namespace {

// The key exchange's group.
const char* const PrimeText =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3621"
    "0000000000090563";

// A value that deletes itself.
struct Value {
    // Owned pointer, created by the default constructor and released by BigInt_Destroy in the
    // destructor; copying is deleted so no two Values free the same BigInt.
    BigInt* value = nullptr;
    Value() { BigInt_Create(&value); }
    // A parse failure is a non-fatal test failure naming the text, so the test goes on after it.
    explicit Value(const std::string& hex) : Value() {
        EXPECT_EQ(BigInt_FromHex(value, hex.c_str()), 1) << hex;
    }
    ~Value() { BigInt_Destroy(&value); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    // Converts implicitly, so a Value can be passed wherever the BigInt calls take a BigInt*.
    operator BigInt*() const { return value; }
    std::string hex() const {
        // One hex digit per four bits plus room for a sign, rounding and the terminator: 33 bits
        // give 8 + 4 = 12 chars for the 11 that "-100000001" needs, and a value of 0 bits still
        // gets 4.
        std::vector<char> text((size_t)BigInt_NumBits(value) / 4 + 4);
        EXPECT_EQ(BigInt_ToHex(value, text.data(), (int)text.size()), 1);
        return text.data();
    }
};

// Each case gives the text, the expected return and the text read back in lowercase. Parsing takes
// an optional minus and the run of hex digits that follows, needing at least one: "12zz" keeps 12,
// while "", "-" and "x12" fail. "-0" reads back without a sign, and leading zeros vanish.
TEST(BigIntTest, HexTextsParseAsSignedValues) {
    struct Case {
        const char* text;
        int ok;
        const char* value;
    } cases[] = {
        {"-1f", 1, "-1f"},
        {"1F", 1, "1f"},
        {"0", 1, "0"},
        {"-0", 1, "0"},
        {"000012", 1, "12"},
        {"12zz", 1, "12"},
        {"123456789abcdef0123", 1, "123456789abcdef0123"},
        {"", 0, nullptr},
        {"-", 0, nullptr},
        {"x12", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Value value;
        // ASSERT ends the test on a wrong return, since the value read after it would mean
        // nothing.
        ASSERT_EQ(BigInt_FromHex(value, c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(value.hex(), c.value);
        }
    }
    // A null text returns 0.
    Value value;
    EXPECT_EQ(BigInt_FromHex(value, nullptr), 0);
    // Sign and magnitude are stored apart: -1f keeps Negative set and the magnitude 31 in a single
    // word.
    Value minus("-1f");
    EXPECT_EQ(minus.value->Negative, 1);
    EXPECT_EQ(minus.value->Used, 1);
    EXPECT_EQ(minus.value->Words[0], 31u);
}

// ToBytes writes the magnitude big-endian and returns 0 when the buffer is shorter than the value;
// 0x102 needs two bytes.
TEST(BigIntTest, BytesGoOutBigEndianAndOnlyWhenTheyFit) {
    Value value("102");
    uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(BigInt_ToBytes(value, bytes, 1), 0);
    ASSERT_EQ(BigInt_ToBytes(value, bytes, 2), 1);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x02);
    // Bytes past the value's length are left as they were.
    EXPECT_EQ(bytes[2], 0xEE);

    // Leading zero bytes are accepted on input but not counted by NumBytes: seven bytes go in,
    // five are reported.
    const uint8_t in[] = {0x00, 0x00, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    ASSERT_EQ(BigInt_FromBytes(value, in, sizeof(in)), 1);
    EXPECT_EQ(value.hex(), "abcdef0123");
    EXPECT_EQ(BigInt_NumBytes(value), 5);
    // An empty input makes zero, which takes no bytes.
    ASSERT_EQ(BigInt_FromBytes(value, in, 0), 1);
    EXPECT_EQ(value.hex(), "0");
    EXPECT_EQ(BigInt_NumBytes(value), 0);
}

// Bit queries and Compare look only at the magnitude: |-100000001| has 33 bits, with bits 0 and 32
// set. It compares above the positive ffffffff and equal to +100000001.
TEST(BigIntTest, BitQueriesFollowTheMagnitude) {
    Value value("-100000001");
    EXPECT_EQ(BigInt_NumBits(value), 33);
    EXPECT_EQ(BigInt_TestBit(value, 0), 1);
    EXPECT_EQ(BigInt_TestBit(value, 1), 0);
    EXPECT_EQ(BigInt_TestBit(value, 32), 1);
    // Indexes past the top bit and negative indexes both read as clear.
    EXPECT_EQ(BigInt_TestBit(value, 64), 0);
    EXPECT_EQ(BigInt_TestBit(value, -1), 0);
    Value small("ffffffff");
    EXPECT_GT(BigInt_Compare(value, small), 0);
    EXPECT_LT(BigInt_Compare(small, value), 0);
    Value same("100000001");
    EXPECT_EQ(BigInt_Compare(value, same), 0);
}

TEST(BigIntTest, SmallSumsAndPowers) {
    Value two("2"), ten("a"), thousand("3e8"), result;
    ASSERT_EQ(BigInt_ModExp(result, two, ten, thousand), 1);
    EXPECT_EQ(result.hex(), "18"); // 1024 mod 1000 = 24

    // ffffffff + 1 carries into a second word.
    Value a("ffffffff"), b("1");
    ASSERT_EQ(BigInt_AddMagnitudes(result, a, b), 1);
    EXPECT_EQ(result.hex(), "100000000");
    // Returns 0 when the first magnitude is the smaller one, since the difference would be
    // negative.
    EXPECT_EQ(BigInt_SubtractMagnitudes(result, b, a), 0);
    Value c("ffffffff"), d("fffffffe");
    EXPECT_EQ(BigInt_SubtractMagnitudes(result, d, c), 0) << "smaller magnitude, same word count";
    ASSERT_EQ(BigInt_SubtractMagnitudes(result, c, d), 1);
    EXPECT_EQ(result.hex(), "1");
}

// ModExp needs a positive modulus and a non-negative exponent, and Mod refuses a zero divisor.
// Modulus 1 makes every power 0, and exponent 0 gives 1 for modulus 3.
TEST(BigIntTest, ModuliThatAreNotPositiveAreRefused) {
    Value two("2"), three("3"), zero("0"), minus("-7"), result, scratch;
    EXPECT_EQ(BigInt_ModExp(result, two, three, zero), 0);
    EXPECT_EQ(BigInt_ModExp(result, two, three, minus), 0);
    EXPECT_EQ(BigInt_ModExp(result, two, minus, three), 0);
    // Mod takes a scratch value first, then the result, the dividend and the divisor.
    EXPECT_EQ(BigInt_Mod(scratch, result, two, zero), 0);
    Value one("1");
    ASSERT_EQ(BigInt_ModExp(result, two, three, one), 1);
    EXPECT_EQ(result.hex(), "0");
    ASSERT_EQ(BigInt_ModExp(result, two, zero, three), 1);
    EXPECT_EQ(result.hex(), "1");
}

// Values cannot grow past BIGINT_MAX_WORDS 32-bit words. A shift needing one more bit and an
// Expand one word over both return 0 and leave the value as it was.
TEST(BigIntTest, GrowthStopsAtTheLimit) {
    Value one("1"), result("5");
    EXPECT_EQ(BigInt_ShiftLeft(result, one, 32 * BIGINT_MAX_WORDS + 1), 0);
    EXPECT_EQ(BigInt_Expand(result, BIGINT_MAX_WORDS + 1), 0);
    EXPECT_EQ(result.hex(), "5");
    // A request for 100 words allocates 128 and keeps the value.
    ASSERT_EQ(BigInt_Expand(result, 100), 1);
    EXPECT_EQ(result.value->Allocated, 128);
    EXPECT_EQ(result.hex(), "5");
}

// Calls Multiply with a as both the scratch and the left operand, and b as both the result and the
// right operand.
void multiplyIntoScratch() {
    Value a("5"), b("7");
    BigInt_Multiply(a, b, a, b);
}

// Shifts by a negative bit count.
void shiftByNegativeCount() {
    Value a("5");
    BigInt_ShiftLeft(a, a, -1);
}

// Both calls end the process with exit code 1; EXPECT_EXIT runs each in a child process, so the
// test run carries on.
TEST(BigIntDeathTest, ScratchMustNotBeAnOperand) {
    EXPECT_EXIT(multiplyIntoScratch(), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(shiftByNegativeCount(), testing::ExitedWithCode(1), "");
}

// ---- Against Python's arithmetic --------------------------------------------------------

const char* const PythonScript = R"(import sys
out = []
for line in open(sys.argv[1]):
    op, *args = line.split()
    v = [int(a, 16) for a in args]
    if op == "modexp": r = pow(v[0], v[1], v[2])
    elif op == "mul": r = v[0] * v[1]
    elif op == "mod": r = v[0] % v[1]
    elif op == "add": r = v[0] + v[1]
    elif op == "sub": r = v[0] - v[1]
    elif op == "shl": r = v[0] << v[1]
    elif op == "shr": r = (abs(v[0]) >> v[1]) * (-1 if v[0] < 0 else 1)
    out.append(format(r, "x"))
open(sys.argv[2], "w").write("\n".join(out) + "\n")
)";

// The script reads lines of an op and hex operands. Python's % already gives a non-negative
// residue for a positive modulus. Its shr shifts the magnitude and puts the sign back. format(r,
// "x") writes negatives with a leading minus, so its text matches BigInt's hex() for the same
// value.
class PythonReference : public testing::Test {
  protected:
    void SetUp() override {
        std::random_device device;
        // A fresh seed per test seeds the generator and names the temporary folder, so concurrent
        // runs do not share files. The tests show the seed through SCOPED_TRACE, so a failing set
        // of values can be produced again.
        seed = device();
        random.seed(seed);
        folder = fs::temp_directory_path() / ("tarn-bigint-" + std::to_string(seed));
        fs::create_directories(folder);
    }
    // Removes the folder with the script, input and output files.
    void TearDown() override { fs::remove_all(folder); }

    // A random value of exactly `bits` bits (top bit set), negative at times
    // when `signs` is set.
    std::string randomHex(int bits, bool signs = false) {
        std::string text;
        // Rounds up to whole hex digits; each digit starts fully random.
        int digits = (bits + 3) / 4;
        for (int i = 0; i < digits; i++)
            text += "0123456789abcdef"[random() & 15];
        // topBits is 1 to 4. For bits 6 there are 2 digits and topBits is 2, so the top digit is 2
        // or 3 and the value lies in 32..63, exactly 6 bits. bits must be at least 1.
        int topBits = bits - 4 * (digits - 1);
        int top = (int)((1u << (topBits - 1)) | (random() & ((1u << (topBits - 1)) - 1)));
        text[0] = "0123456789abcdef"[top];
        if (signs && (random() & 1)) text = "-" + text;
        return text;
    }
    // Inclusive range low..high taken by modulo; high must not be below low.
    int randomBits(int low, int high) { return low + (int)(random() % (unsigned)(high - low + 1)); }

    // Runs every line through Python; one answer per line.
    std::vector<std::string> python(const std::vector<std::string>& lines) {
        fs::path script = folder / "reference.py", input = folder / "in.txt",
                 output = folder / "out.txt";
        // The temporary stream is flushed and closed at the end of this statement, so the script
        // is complete before Python runs.
        std::ofstream(script) << PythonScript;
        std::ofstream in(input);
        for (const std::string& line : lines)
            in << line << "\n";
        // Closing flushes every line to disk before the command reads the file.
        in.close();
        std::string command =
            "/usr/bin/python3 " + script.string() + " " + input.string() + " " + output.string();
        // A non-zero status is a test failure. Any answers that were written are still compared
        // below.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::string> answers;
        std::ifstream results(output);
        for (std::string line; std::getline(results, line);)
            answers.push_back(line);
        // One answer per operation, in order, so answers pair with operations by index.
        EXPECT_EQ(answers.size(), lines.size());
        return answers;
    }

    uint32_t seed = 0;
    std::mt19937 random;
    fs::path folder;
};

struct Operation {
    std::string line; // for Python
    std::string ours; // our answer, or "failed"
};

TEST_F(PythonReference, ModExpAgreesOnRandom768BitNumbers) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Operation> operations;
    // When aliased, the result is written over the base b, and b is what gets read back. A refusal
    // records "failed", which never equals a Python answer, so it shows as a mismatch with the
    // operation's line.
    auto modExp = [&](const std::string& base, const std::string& exponent,
                      const std::string& modulus, bool aliased) {
        Value b(base), e(exponent), m(modulus), result;
        int ok = aliased ? BigInt_ModExp(b, b, e, m) : BigInt_ModExp(result, b, e, m);
        operations.push_back({"modexp " + base + " " + exponent + " " + modulus,
                              ok ? (aliased ? b.hex() : result.hex()) : "failed"});
    };
    for (int i = 0; i < 40; i++) {
        // Odd and even moduli take different paths; bases above the modulus
        // and exponents of every size occur too.
        std::string modulus = randomHex(768);
        // Every other 768-bit case is aliased. The top bit is set in each value, so the modulus is
        // positive and the exponent is never zero.
        modExp(randomHex(768), randomHex(768), modulus, i % 2);
        // Bases take 1 to 1000 bits. The modulus has at least 2 bits with the top one set, so it
        // is at least 2 and never refused.
        modExp(randomHex(randomBits(1, 1000)), randomHex(randomBits(1, 800)),
               randomHex(randomBits(2, 800)), i % 3 == 0);
    }
    for (int i = 0; i < 10; i++) {
        // Powers in the key exchange's group with 160-bit exponents, from base 2 and from bases of
        // 700 to 768 bits.
        modExp("2", randomHex(160), PrimeText, false);
        modExp(randomHex(randomBits(700, 768)), randomHex(160), PrimeText, false);
    }
    std::vector<std::string> lines;
    for (const Operation& operation : operations)
        lines.push_back(operation.line);
    std::vector<std::string> answers = python(lines);
    // Bounded by both sizes, so a short Python output cannot index past the answers; the size
    // mismatch is already reported inside python().
    for (size_t i = 0; i < operations.size() && i < answers.size(); i++)
        EXPECT_EQ(operations[i].ours, answers[i]) << operations[i].line;
}

TEST_F(PythonReference, ArithmeticAgreesOnRandomSignedNumbers) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Operation> operations;
    auto binary = [&](const std::string& op, const std::string& left, const std::string& right,
                      bool aliased) {
        // When aliased, a is both the left operand and the result, and a is read back.
        Value a(left), b(right), result, scratch;
        BigInt* target = aliased ? a.value : result.value;
        int ok = 0;
        if (op == "mul") ok = BigInt_Multiply(scratch, target, a, b);
        if (op == "mod") ok = BigInt_Mod(scratch, target, a, b);
        if (op == "add") ok = BigInt_Add(target, a, b);
        if (op == "sub") ok = BigInt_Subtract(target, a, b);
        if (op == "shl" || op == "shr") {
            // For shifts the right text is a hex bit count. BigInt gets it as a number, and Python
            // gets it as the same text.
            int bits = (int)std::stoul(right, nullptr, 16);
            ok = op == "shl" ? BigInt_ShiftLeft(target, a, bits)
                             : BigInt_ShiftRight(target, a, bits);
        }
        Value* answer = aliased ? &a : &result;
        operations.push_back({op + " " + left + " " + right, ok ? answer->hex() : "failed"});
    };
    // Each round tries every operation on fresh random values, alternating aliased and separate
    // results. Operands are negative at random, except the divisor for mod: it is drawn without a
    // sign and, with its top bit set, is never zero.
    for (int i = 0; i < 60; i++) {
        bool aliased = i % 2;
        binary("mul", randomHex(randomBits(1, 900), true), randomHex(randomBits(1, 900), true),
               aliased);
        binary("add", randomHex(randomBits(1, 300), true), randomHex(randomBits(1, 300), true),
               aliased);
        binary("sub", randomHex(randomBits(1, 300), true), randomHex(randomBits(1, 300), true),
               aliased);
        // Residues of negative values count up from the modulus.
        binary("mod", randomHex(randomBits(1, 1600), true), randomHex(randomBits(1, 800)), aliased);
        char shift[16];
        // Shift counts of 0 to 200 bits, written in hex for both sides.
        snprintf(shift, sizeof(shift), "%x", randomBits(0, 200));
        binary("shl", randomHex(randomBits(1, 300), true), shift, aliased);
        binary("shr", randomHex(randomBits(1, 300), true), shift, aliased);
    }
    // Long divisions whose first quotient guess is one too large.
    binary("mod", "800000000000000000000003", "200000000000000000000001", false);
    binary("mod", "7fff000080000000000000000", "80000000000000001", false);
    binary("mod", "80000000fffffffe00000000", "800000000000ffff", false);
    // Equal operands: sums and differences that vanish.
    binary("sub", "abcdef0123456789", "abcdef0123456789", false);
    // Aliased, so the zero sum overwrites the negative left operand.
    binary("add", "-abcdef0123456789", "abcdef0123456789", true);
    std::vector<std::string> lines;
    for (const Operation& operation : operations)
        lines.push_back(operation.line);
    std::vector<std::string> answers = python(lines);
    for (size_t i = 0; i < operations.size() && i < answers.size(); i++)
        EXPECT_EQ(operations[i].ours, answers[i]) << operations[i].line;
}

} // namespace
