/*
 * Converts bytes to Base58 text and back by treating the whole input as one OpenSSL big number.
 * Encoding divides by 58 and turns the remainders into digits; decoding multiplies by 58 and adds
 * digit values. Text that cannot be decoded is reported to the caller, while a failed big number
 * operation goes to vsl_fatal.
 */
#include "vsl-base58.h"

#include "vsl-util.h"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>

namespace
{

// Ascending ASCII order, so that digits are found by bisection.
constexpr char alphabet[] =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr int n_digits = sizeof(alphabet) - 1;
static_assert(n_digits == 58);

constexpr bool alphabet_is_sorted()
{
        for (int i = 1; i < n_digits; i++) {
                // Using >= rejects a repeated character as well as a misplaced one; either would
                // break the bisection or the one-to-one mapping of digits.
                if (alphabet[i - 1] >= alphabet[i])
                        return false;
        }
        return true;
}
static_assert(alphabet_is_sorted());

int get_digit_value(char ch)
{
        int min = 0, max = n_digits;

        while (min < max) {
                int mid = (min + max) / 2;
                if (alphabet[mid] < ch)
                        min = mid + 1;
                else if (alphabet[mid] > ch)
                        max = mid;
                else
                        return mid;
        }
        return -1;
}

using bignum_ptr = vsl_unique_ptr<BIGNUM, BN_free>;

bignum_ptr new_bignum()
{
        BIGNUM *bn = BN_new();
        if (bn == nullptr)
                vsl_fatal("A big number operation failed");
        return bignum_ptr(bn);
}

} // namespace

size_t vsl_base58_encode(const uint8_t *input, size_t length, char *output)
{
        bignum_ptr bn = new_bignum();
        size_t n = 0;

        if (BN_bin2bn(input, static_cast<int>(length), bn.get()) == nullptr)
                vsl_fatal("A big number operation failed");

        // Remainders arrive least significant first, hence the reversal below. The byte 97 gives
        // remainder 39 ("g"), then 1 ("2"), and the text is "2g". A zero value skips the loop and
        // yields no digits.
        while (!BN_is_zero(bn.get())) {
                BN_ULONG rem = BN_div_word(bn.get(), n_digits);
                if (rem == static_cast<BN_ULONG>(-1))
                        vsl_fatal("A big number operation failed");
                vsl_assert(rem < static_cast<BN_ULONG>(n_digits));
                output[n++] = alphabet[rem];
        }

        std::reverse(output, output + n);

        return n;
}

ssize_t vsl_base58_decode(const char *input, size_t input_length,
                          uint8_t *output, size_t output_length)
{
        bignum_ptr bn = new_bignum();

        BN_zero(bn.get());

        for (size_t i = 0; i < input_length; i++) {
                int digit = get_digit_value(input[i]);
                if (digit < 0)
                        return -1;
                // For "2g" the value goes from 1 to 1 * 58 + 39 = 97. Leading "1" digits stand for
                // zero and leave no trace in the result.
                if (!BN_mul_word(bn.get(), n_digits) ||
                    !BN_add_word(bn.get(), digit))
                        vsl_fatal("A big number operation failed");
                // The value never shrinks, so once it is too long it
                // stays too long: stop early rather than grow a number
                // from a long text.
                if (static_cast<size_t>(BN_num_bytes(bn.get())) > output_length)
                        return -1;
        }

        // The check in the loop has kept the value within output_length. Empty text, or text of
        // "1" digits alone, returns 0.
        return BN_bn2bin(bn.get(), output);
}
