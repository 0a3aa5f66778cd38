/*
 * Computes exp and log over arrays with the same bits as std::exp and std::log, in AVX-512 or AVX2
 * registers where that is shown to work. A public call reads the dispatch level, asks usable()
 * whether the kernel for that level passed its check, and then runs a many_ loop or a plain scalar
 * loop. The many_ loops cut the array into vectors, call an exp or log kernel, and redo with the
 * standard function the lanes that the kernel reports it did not handle. The one piece of shared
 * state is the result of the check, made on the first call that needs it and constant afterwards.
 */
#include "numerics/exact_math.hpp"

// The vector helpers below are always inlined into functions built for their
// instruction set, so no vector ever crosses a call: the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
// g++ 12 reports the deliberately undefined start values inside its own AVX-512
// intrinsics as "may be used uninitialized" (a false positive of its headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/simd.hpp"

namespace korvane::numerics {
namespace {

// ---- Exponential -----------------------------------------------------------------------

// exp(x) = 2^(k/N) exp(r) with N = 128, x = k ln2/N + r, |r| <= ln2/2N; 2^(k/N) is
// scale*(1 + tail) with scale's bits = kTab[2(k mod N) + 1] + (k << 45) and tail =
// kTab[2(k mod N)]; exp(r) - 1 by a polynomial of degree 5. The constants are the C
// library's.
constexpr double kInvLn2N = 0x1.71547652b82fep7;   // N/ln2
// Adding 1.5 * 2^52 to a value of small magnitude lands where doubles are exactly 1 apart, so the
// sum is rounded to an integer and its low mantissa bits hold that integer in two's complement,
// negative ones included.
constexpr double kShift = 0x1.8p52;                // rounds to an integer in the low bits
// This high part of -ln2/128 ends in 17 zero bits, and |k| stays below 2^17 in the main range (512
// * 184.7 is about 94,500), so k times it fits a double exactly. kNegLn2LoN supplies the rest of
// the constant.
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
// Close to 1/2, 1/6, 1/24 and 1/120 but not equal to them: putting in the Taylor values would
// change last bits and make the check in agrees fail.
constexpr double kC2 = 0x1.ffffffffffdbdp-2;
constexpr double kC3 = 0x1.555555555543cp-3;
constexpr double kC4 = 0x1.55555cf172b91p-5;
constexpr double kC5 = 0x1.1111167a4d017p-7;

// Pairs (tail, scale bits - (k << 45)) for k = 0..127.
alignas(64) constexpr std::uint64_t kTab[256] = {
    0x0000000000000000ULL, 0x3ff0000000000000ULL,
    0x3c9b3b4f1a88bf6eULL, 0x3feff63da9fb3335ULL,
    0xbc7160139cd8dc5dULL, 0x3fefec9a3e778061ULL,
    0xbc905e7a108766d1ULL, 0x3fefe315e86e7f85ULL,
    0x3c8cd2523567f613ULL, 0x3fefd9b0d3158574ULL,
    0xbc8bce8023f98efaULL, 0x3fefd06b29ddf6deULL,
    0x3c60f74e61e6c861ULL, 0x3fefc74518759bc8ULL,
    0x3c90a3e45b33d399ULL, 0x3fefbe3ecac6f383ULL,
    0x3c979aa65d837b6dULL, 0x3fefb5586cf9890fULL,
    0x3c8eb51a92fdeffcULL, 0x3fefac922b7247f7ULL,
    0x3c3ebe3d702f9cd1ULL, 0x3fefa3ec32d3d1a2ULL,
    0xbc6a033489906e0bULL, 0x3fef9b66affed31bULL,
    0xbc9556522a2fbd0eULL, 0x3fef9301d0125b51ULL,
    0xbc5080ef8c4eea55ULL, 0x3fef8abdc06c31ccULL,
    0xbc91c923b9d5f416ULL, 0x3fef829aaea92de0ULL,
    0x3c80d3e3e95c55afULL, 0x3fef7a98c8a58e51ULL,
    0xbc801b15eaa59348ULL, 0x3fef72b83c7d517bULL,
    0xbc8f1ff055de323dULL, 0x3fef6af9388c8deaULL,
    0x3c8b898c3f1353bfULL, 0x3fef635beb6fcb75ULL,
    0xbc96d99c7611eb26ULL, 0x3fef5be084045cd4ULL,
    0x3c9aecf73e3a2f60ULL, 0x3fef54873168b9aaULL,
    0xbc8fe782cb86389dULL, 0x3fef4d5022fcd91dULL,
    0x3c8a6f4144a6c38dULL, 0x3fef463b88628cd6ULL,
    0x3c807a05b0e4047dULL, 0x3fef3f49917ddc96ULL,
    0x3c968efde3a8a894ULL, 0x3fef387a6e756238ULL,
    0x3c875e18f274487dULL, 0x3fef31ce4fb2a63fULL,
    0x3c80472b981fe7f2ULL, 0x3fef2b4565e27cddULL,
    0xbc96b87b3f71085eULL, 0x3fef24dfe1f56381ULL,
    0x3c82f7e16d09ab31ULL, 0x3fef1e9df51fdee1ULL,
    0xbc3d219b1a6fbffaULL, 0x3fef187fd0dad990ULL,
    0x3c8b3782720c0ab4ULL, 0x3fef1285a6e4030bULL,
    0x3c6e149289cecb8fULL, 0x3fef0cafa93e2f56ULL,
    0x3c834d754db0abb6ULL, 0x3fef06fe0a31b715ULL,
    0x3c864201e2ac744cULL, 0x3fef0170fc4cd831ULL,
    0x3c8fdd395dd3f84aULL, 0x3feefc08b26416ffULL,
    0xbc86a3803b8e5b04ULL, 0x3feef6c55f929ff1ULL,
    0xbc924aedcc4b5068ULL, 0x3feef1a7373aa9cbULL,
    0xbc9907f81b512d8eULL, 0x3feeecae6d05d866ULL,
    0xbc71d1e83e9436d2ULL, 0x3feee7db34e59ff7ULL,
    0xbc991919b3ce1b15ULL, 0x3feee32dc313a8e5ULL,
    0x3c859f48a72a4c6dULL, 0x3feedea64c123422ULL,
    0xbc9312607a28698aULL, 0x3feeda4504ac801cULL,
    0xbc58a78f4817895bULL, 0x3feed60a21f72e2aULL,
    0xbc7c2c9b67499a1bULL, 0x3feed1f5d950a897ULL,
    0x3c4363ed60c2ac11ULL, 0x3feece086061892dULL,
    0x3c9666093b0664efULL, 0x3feeca41ed1d0057ULL,
    0x3c6ecce1daa10379ULL, 0x3feec6a2b5c13cd0ULL,
    0x3c93ff8e3f0f1230ULL, 0x3feec32af0d7d3deULL,
    0x3c7690cebb7aafb0ULL, 0x3feebfdad5362a27ULL,
    0x3c931dbdeb54e077ULL, 0x3feebcb299fddd0dULL,
    0xbc8f94340071a38eULL, 0x3feeb9b2769d2ca7ULL,
    0xbc87deccdc93a349ULL, 0x3feeb6daa2cf6642ULL,
    0xbc78dec6bd0f385fULL, 0x3feeb42b569d4f82ULL,
    0xbc861246ec7b5cf6ULL, 0x3feeb1a4ca5d920fULL,
    0x3c93350518fdd78eULL, 0x3feeaf4736b527daULL,
    0x3c7b98b72f8a9b05ULL, 0x3feead12d497c7fdULL,
    0x3c9063e1e21c5409ULL, 0x3feeab07dd485429ULL,
    0x3c34c7855019c6eaULL, 0x3feea9268a5946b7ULL,
    0x3c9432e62b64c035ULL, 0x3feea76f15ad2148ULL,
    0xbc8ce44a6199769fULL, 0x3feea5e1b976dc09ULL,
    0xbc8c33c53bef4da8ULL, 0x3feea47eb03a5585ULL,
    0xbc845378892be9aeULL, 0x3feea34634ccc320ULL,
    0xbc93cedd78565858ULL, 0x3feea23882552225ULL,
    0x3c5710aa807e1964ULL, 0x3feea155d44ca973ULL,
    0xbc93b3efbf5e2228ULL, 0x3feea09e667f3bcdULL,
    0xbc6a12ad8734b982ULL, 0x3feea012750bdabfULL,
    0xbc6367efb86da9eeULL, 0x3fee9fb23c651a2fULL,
    0xbc80dc3d54e08851ULL, 0x3fee9f7df9519484ULL,
    0xbc781f647e5a3ecfULL, 0x3fee9f75e8ec5f74ULL,
    0xbc86ee4ac08b7db0ULL, 0x3fee9f9a48a58174ULL,
    0xbc8619321e55e68aULL, 0x3fee9feb564267c9ULL,
    0x3c909ccb5e09d4d3ULL, 0x3feea0694fde5d3fULL,
    0xbc7b32dcb94da51dULL, 0x3feea11473eb0187ULL,
    0x3c94ecfd5467c06bULL, 0x3feea1ed0130c132ULL,
    0x3c65ebe1abd66c55ULL, 0x3feea2f336cf4e62ULL,
    0xbc88a1c52fb3cf42ULL, 0x3feea427543e1a12ULL,
    0xbc9369b6f13b3734ULL, 0x3feea589994cce13ULL,
    0xbc805e843a19ff1eULL, 0x3feea71a4623c7adULL,
    0xbc94d450d872576eULL, 0x3feea8d99b4492edULL,
    0x3c90ad675b0e8a00ULL, 0x3feeaac7d98a6699ULL,
    0x3c8db72fc1f0eab4ULL, 0x3feeace5422aa0dbULL,
    0xbc65b6609cc5e7ffULL, 0x3feeaf3216b5448cULL,
    0x3c7bf68359f35f44ULL, 0x3feeb1ae99157736ULL,
    0xbc93091fa71e3d83ULL, 0x3feeb45b0b91ffc6ULL,
    0xbc5da9b88b6c1e29ULL, 0x3feeb737b0cdc5e5ULL,
    0xbc6c23f97c90b959ULL, 0x3feeba44cbc8520fULL,
    0xbc92434322f4f9aaULL, 0x3feebd829fde4e50ULL,
    0xbc85ca6cd7668e4bULL, 0x3feec0f170ca07baULL,
    0x3c71affc2b91ce27ULL, 0x3feec49182a3f090ULL,
    0x3c6dd235e10a73bbULL, 0x3feec86319e32323ULL,
    0xbc87c50422622263ULL, 0x3feecc667b5de565ULL,
    0x3c8b1c86e3e231d5ULL, 0x3feed09bec4a2d33ULL,
    0xbc91bbd1d3bcbb15ULL, 0x3feed503b23e255dULL,
    0x3c90cc319cee31d2ULL, 0x3feed99e1330b358ULL,
    0x3c8469846e735ab3ULL, 0x3feede6b5579fdbfULL,
    0xbc82dfcd978e9db4ULL, 0x3feee36bbfd3f37aULL,
    0x3c8c1a7792cb3387ULL, 0x3feee89f995ad3adULL,
    0xbc907b8f4ad1d9faULL, 0x3feeee07298db666ULL,
    0xbc55c3d956dcaebaULL, 0x3feef3a2b84f15fbULL,
    0xbc90a40e3da6f640ULL, 0x3feef9728de5593aULL,
    0xbc68d6f438ad9334ULL, 0x3feeff76f2fb5e47ULL,
    0xbc91eee26b588a35ULL, 0x3fef05b030a1064aULL,
    0x3c74ffd70a5fddcdULL, 0x3fef0c1e904bc1d2ULL,
    0xbc91bdfbfa9298acULL, 0x3fef12c25bd71e09ULL,
    0x3c736eae30af0cb3ULL, 0x3fef199bdd85529cULL,
    0x3c8ee3325c9ffd94ULL, 0x3fef20ab5fffd07aULL,
    0x3c84e08fd10959acULL, 0x3fef27f12e57d14bULL,
    0x3c63cdaf384e1a67ULL, 0x3fef2f6d9406e7b5ULL,
    0x3c676b2c6c921968ULL, 0x3fef3720dcef9069ULL,
    0xbc808a1883ccb5d2ULL, 0x3fef3f0b555dc3faULL,
    0xbc8fad5d3ffffa6fULL, 0x3fef472d4a07897cULL,
    0xbc900dae3875a949ULL, 0x3fef4f87080d89f2ULL,
    0x3c74a385a63d07a7ULL, 0x3fef5818dcfba487ULL,
    0xbc82919e2040220fULL, 0x3fef60e316c98398ULL,
    0x3c8e5a50d5c192acULL, 0x3fef69e603db3285ULL,
    0x3c843a59ac016b4bULL, 0x3fef7321f301b460ULL,
    0xbc82d52107b43e1fULL, 0x3fef7c97337b9b5fULL,
    0xbc892ab93b470dc9ULL, 0x3fef864614f5a129ULL,
    0x3c74b604603a88d3ULL, 0x3fef902ee78b3ff6ULL,
    0x3c83c5ec519d7271ULL, 0x3fef9a51fbc74c83ULL,
    0xbc8ff7128fd391f0ULL, 0x3fefa4afa2a490daULL,
    0xbc8dae98e223747dULL, 0x3fefaf482d8e67f1ULL,
    0x3c8ec3bc41aa2008ULL, 0x3fefba1bee615a27ULL,
    0x3c842b94c3a9eb32ULL, 0x3fefc52b376bba97ULL,
    0x3c8a64a931d185eeULL, 0x3fefd0765b6e4540ULL,
    0xbc8e37bae43be3edULL, 0x3fefdbfdad9cbe14ULL,
    0x3c77893b4d91cd9dULL, 0x3fefe7c1819e90d8ULL,
    0x3c5305c14160cc89ULL, 0x3feff3c22b8f71f1ULL,
};

// The main range: |x| in [2^-54, 512), where the biased exponent minus 0x3c9 is at most 0x3e.
constexpr long long kExpTopLow = 0x3c9;
// One unsigned comparison tests both ends of the range. An exponent field of 0x3c8 wraps round to
// a huge number and fails; 0x407 (|x| just under 512) gives 0x3e and passes; 0x408 (512 itself)
// gives 0x3f and fails.
constexpr long long kExpTopSpan = 0x3e;

// ---- Logarithm -------------------------------------------------------------------------
// log(x) = log1p(z/c - 1) + log(c) + k ln2 with x = 2^k z, z in [kOff, 2 kOff) and c near
// the centre of z's 1/128 of that range (kLogTab holds 1/c and log(c)); log1p by a
// polynomial of degree 6. Near 1 (x in [1 - 2^-4, 1 + 0x1.09p-4)) a polynomial of degree 12
// in r = x - 1 with r^2/2 split for extra precision. The constants are the C library's.
constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
// kLn2Hi ends in 11 zero bits and k lies between -1022 and 1024, so k * kLn2Hi is exact; the
// remainder of ln2 comes in through this low part.
constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
// kA[i] multiplies r^(i + 2), so the list starts at the square, near -1/2, 1/3, -1/4 and so on.
// The linear term has coefficient 1 and is added separately.
constexpr double kA[5] = {-0x1.0000000000001p-1, 0x1.555555551305bp-2, -0x1.fffffffeb4590p-3, 0x1.999b324f10111p-3,
                          -0x1.55575e506c89fp-3};
// kB[i] likewise multiplies (x - 1)^(i + 2), up to the twelfth power. kB[0] is exactly -1/2, which
// the split of the square in the kernels relies on.
constexpr double kB[11] = {-0x1.0000000000000p-1, 0x1.5555555555577p-2, -0x1.ffffffffffdcbp-3,
                           0x1.999999995dd0cp-3,  -0x1.55555556745a7p-3, 0x1.24924a344de30p-3,
                           -0x1.fffffa4423d65p-4, 0x1.c7184282ad6cap-4,  -0x1.999eb43b068ffp-4,
                           0x1.78182f7afd085p-4,  -0x1.5521375d145cdp-4};
// These are the bits of 0.6875. Subtracting them from the bits of x leaves k in the top 12 bits
// and the table index in the next 7. For x = 3 the difference is 0x0022000000000000, so k = 2, z =
// 3/4 and the index is 16, which is (0.75 - 0.6875) * 256.
constexpr long long kOff = 0x3fe6000000000000LL;
// x - (1 - 2^-4) below this, as unsigned 64-bit integers: the range near 1.
constexpr long long kNearLow = 0x3fee000000000000LL;
// kNearLow + kNearSpan is 0x3ff1090000000000, the bits of 1 + 0x1.09p-4. That upper end is
// excluded, so the comparison with the span must be strict.
constexpr long long kNearSpan = 0x3090000000000LL;

// Pairs (1/c, log c) for the 128 subintervals.
alignas(64) constexpr std::uint64_t kLogTab[256] = {
    0x3ff734f0c3e0de9fULL, 0xbfd7cc7f79e69000ULL,
    0x3ff713786a2ce91fULL, 0xbfd76feec20d0000ULL,
    0x3ff6f26008fab5a0ULL, 0xbfd713e31351e000ULL,
    0x3ff6d1a61f138c7dULL, 0xbfd6b85b38287800ULL,
    0x3ff6b1490bc5b4d1ULL, 0xbfd65d5590807800ULL,
    0x3ff69147332f0cbaULL, 0xbfd602d076180000ULL,
    0x3ff6719f18224223ULL, 0xbfd5a8ca86909000ULL,
    0x3ff6524f99a51ed9ULL, 0xbfd54f4356035000ULL,
    0x3ff63356aa8f24c4ULL, 0xbfd4f637c36b4000ULL,
    0x3ff614b36b9ddc14ULL, 0xbfd49da7fda85000ULL,
    0x3ff5f66452c65c4cULL, 0xbfd445923989a800ULL,
    0x3ff5d867b5912c4fULL, 0xbfd3edf439b0b800ULL,
    0x3ff5babccb5b90deULL, 0xbfd396ce448f7000ULL,
    0x3ff59d61f2d91a78ULL, 0xbfd3401e17bda000ULL,
    0x3ff5805612465687ULL, 0xbfd2e9e2ef468000ULL,
    0x3ff56397cee76bd3ULL, 0xbfd2941b3830e000ULL,
    0x3ff54725e2a77f93ULL, 0xbfd23ec58cda8800ULL,
    0x3ff52aff42064583ULL, 0xbfd1e9e129279000ULL,
    0x3ff50f22dbb2bddfULL, 0xbfd1956d2b48f800ULL,
    0x3ff4f38f4734ded7ULL, 0xbfd141679ab9f800ULL,
    0x3ff4d843cfde2840ULL, 0xbfd0edd094ef9800ULL,
    0x3ff4bd3ec078a3c8ULL, 0xbfd09aa518db1000ULL,
    0x3ff4a27fc3e0258aULL, 0xbfd047e65263b800ULL,
    0x3ff4880524d48434ULL, 0xbfcfeb224586f000ULL,
    0x3ff46dce1b192d0bULL, 0xbfcf474a7517b000ULL,
    0x3ff453d9d3391854ULL, 0xbfcea4443d103000ULL,
    0x3ff43a2744b4845aULL, 0xbfce020d44e9b000ULL,
    0x3ff420b54115f8fbULL, 0xbfcd60a22977f000ULL,
    0x3ff40782da3ef4b1ULL, 0xbfccc00104959000ULL,
    0x3ff3ee8f5d57fe8fULL, 0xbfcc202956891000ULL,
    0x3ff3d5d9a00b4ce9ULL, 0xbfcb81178d811000ULL,
    0x3ff3bd60c010c12bULL, 0xbfcae2c9ccd3d000ULL,
    0x3ff3a5242b75dab8ULL, 0xbfca45402e129000ULL,
    0x3ff38d22cd9fd002ULL, 0xbfc9a877681df000ULL,
    0x3ff3755bc5847a1cULL, 0xbfc90c6d69483000ULL,
    0x3ff35dce49ad36e2ULL, 0xbfc87120a645c000ULL,
    0x3ff34679984dd440ULL, 0xbfc7d68fb4143000ULL,
    0x3ff32f5cceffcb24ULL, 0xbfc73cb83c627000ULL,
    0x3ff3187775a10d49ULL, 0xbfc6a39a9b376000ULL,
    0x3ff301c8373e3990ULL, 0xbfc60b3154b7a000ULL,
    0x3ff2eb4ebb95f841ULL, 0xbfc5737d76243000ULL,
    0x3ff2d50a0219a9d1ULL, 0xbfc4dc7b8fc23000ULL,
    0x3ff2bef9a8b7fd2aULL, 0xbfc4462c51d20000ULL,
    0x3ff2a91c7a0c1babULL, 0xbfc3b08abc830000ULL,
    0x3ff293726014b530ULL, 0xbfc31b996b490000ULL,
    0x3ff27dfa5757a1f5ULL, 0xbfc2875490a44000ULL,
    0x3ff268b39b1d3bbfULL, 0xbfc1f3b9f879a000ULL,
    0x3ff2539d838ff5bdULL, 0xbfc160c8252ca000ULL,
    0x3ff23eb7aac9083bULL, 0xbfc0ce7f57f72000ULL,
    0x3ff22a012ba940b6ULL, 0xbfc03cdc49fea000ULL,
    0x3ff2157996cc4132ULL, 0xbfbf57bdbc4b8000ULL,
    0x3ff201201dd2fc9bULL, 0xbfbe370896404000ULL,
    0x3ff1ecf4494d480bULL, 0xbfbd17983ef94000ULL,
    0x3ff1d8f5528f6569ULL, 0xbfbbf9674ed8a000ULL,
    0x3ff1c52311577e7cULL, 0xbfbadc79202f6000ULL,
    0x3ff1b17c74cb26e9ULL, 0xbfb9c0c3e7288000ULL,
    0x3ff19e010c2c1ab6ULL, 0xbfb8a646b372c000ULL,
    0x3ff18ab07bb670bdULL, 0xbfb78d01b3ac0000ULL,
    0x3ff1778a25efbcb6ULL, 0xbfb674f145380000ULL,
    0x3ff1648d354c31daULL, 0xbfb55e0e6d878000ULL,
    0x3ff151b990275fddULL, 0xbfb4485cdea1e000ULL,
    0x3ff13f0ea432d24cULL, 0xbfb333d94d6aa000ULL,
    0x3ff12c8b7210f9daULL, 0xbfb22079f8c56000ULL,
    0x3ff11a3028ecb531ULL, 0xbfb10e4698622000ULL,
    0x3ff107fbda8434afULL, 0xbfaffa6c6ad20000ULL,
    0x3ff0f5ee0f4e6bb3ULL, 0xbfadda8d4a774000ULL,
    0x3ff0e4065d2a9fceULL, 0xbfabbcece4850000ULL,
    0x3ff0d244632ca521ULL, 0xbfa9a1894012c000ULL,
    0x3ff0c0a77ce2981aULL, 0xbfa788583302c000ULL,
    0x3ff0af2f83c636d1ULL, 0xbfa5715e67d68000ULL,
    0x3ff09ddb98a01339ULL, 0xbfa35c8a49658000ULL,
    0x3ff08cabaf52e7dfULL, 0xbfa149e364154000ULL,
    0x3ff07b9f2f4e28fbULL, 0xbf9e72c082eb8000ULL,
    0x3ff06ab58c358f19ULL, 0xbf9a55f152528000ULL,
    0x3ff059eea5ecf92cULL, 0xbf963d62cf818000ULL,
    0x3ff04949cdd12c90ULL, 0xbf9228fb8caa0000ULL,
    0x3ff038c6c6f0ada9ULL, 0xbf8c317b20f90000ULL,
    0x3ff02865137932a9ULL, 0xbf8419355daa0000ULL,
    0x3ff0182427ea7348ULL, 0xbf781203c2ec0000ULL,
    0x3ff008040614b195ULL, 0xbf60040979240000ULL,
    0x3fefe01ff726fa1aULL, 0x3f6feff384900000ULL,
    0x3fefa11cc261ea74ULL, 0x3f87dc41353d0000ULL,
    0x3fef6310b081992eULL, 0x3f93cea3c4c28000ULL,
    0x3fef25f63ceeadcdULL, 0x3f9b9fc114890000ULL,
    0x3feee9c8039113e7ULL, 0x3fa1b0d8ce110000ULL,
    0x3feeae8078cbb1abULL, 0x3fa58a5bd001c000ULL,
    0x3fee741aa29d0c9bULL, 0x3fa95c8340d88000ULL,
    0x3fee3a91830a99b5ULL, 0x3fad276aef578000ULL,
    0x3fee01e009609a56ULL, 0x3fb07598e598c000ULL,
    0x3fedca01e577bb98ULL, 0x3fb253f5e30d2000ULL,
    0x3fed92f20b7c9103ULL, 0x3fb42edd8b380000ULL,
    0x3fed5cac66fb5cceULL, 0x3fb606598757c000ULL,
    0x3fed272caa5ede9dULL, 0x3fb7da76356a0000ULL,
    0x3fecf26e3e6b2ccdULL, 0x3fb9ab434e1c6000ULL,
    0x3fecbe6da2a77902ULL, 0x3fbb78c7bb0d6000ULL,
    0x3fec8b266d37086dULL, 0x3fbd431332e72000ULL,
    0x3fec5894bd5d5804ULL, 0x3fbf0a3171de6000ULL,
    0x3fec26b533bb9f8cULL, 0x3fc067152b914000ULL,
    0x3febf583eeece73fULL, 0x3fc147858292b000ULL,
    0x3febc4fd75db96c1ULL, 0x3fc2266ecdca3000ULL,
    0x3feb951e0c864a28ULL, 0x3fc303d7a6c55000ULL,
    0x3feb65e2c5ef3e2cULL, 0x3fc3dfc33c331000ULL,
    0x3feb374867c9888bULL, 0x3fc4ba366b7a8000ULL,
    0x3feb094b211d304aULL, 0x3fc5933928d1f000ULL,
    0x3feadbe885f2ef7eULL, 0x3fc66acd2418f000ULL,
    0x3feaaf1d31603da2ULL, 0x3fc740f8ec669000ULL,
    0x3fea82e63fd358a7ULL, 0x3fc815c0f51af000ULL,
    0x3fea5740ef09738bULL, 0x3fc8e92954f68000ULL,
    0x3fea2c2a90ab4b27ULL, 0x3fc9bb3602f84000ULL,
    0x3fea01a01393f2d1ULL, 0x3fca8bed1c2c0000ULL,
    0x3fe9d79f24db3c1bULL, 0x3fcb5b515c01d000ULL,
    0x3fe9ae2505c7b190ULL, 0x3fcc2967ccbcc000ULL,
    0x3fe9852ef297ce2fULL, 0x3fccf635d5486000ULL,
    0x3fe95cbaeea44b75ULL, 0x3fcdc1bd3446c000ULL,
    0x3fe934c69de74838ULL, 0x3fce8c01b8cfe000ULL,
    0x3fe90d4f2f6752e6ULL, 0x3fcf5509c0179000ULL,
    0x3fe8e6528effd79dULL, 0x3fd00e6c121fb800ULL,
    0x3fe8bfce9fcc007cULL, 0x3fd071b80e93d000ULL,
    0x3fe899c0dabec30eULL, 0x3fd0d46b9e867000ULL,
    0x3fe87427aa2317fbULL, 0x3fd13687334bd000ULL,
    0x3fe84f00acb39a08ULL, 0x3fd1980d67234800ULL,
    0x3fe82a49e8653e55ULL, 0x3fd1f8ffe0cc8000ULL,
    0x3fe8060195f40260ULL, 0x3fd2595fd7636800ULL,
    0x3fe7e22563e0a329ULL, 0x3fd2b9300914a800ULL,
    0x3fe7beb377dcb5adULL, 0x3fd3187210436000ULL,
    0x3fe79baa679725c2ULL, 0x3fd377266dec1800ULL,
    0x3fe77907f2170657ULL, 0x3fd3d54ffbaf3000ULL,
    0x3fe756cadbd6130cULL, 0x3fd432eee32fe000ULL,
};

// ---- AVX-512 -----------------------------------------------------------------------------
// The pairs tab[2 i_l], tab[2 i_l + 1] of the eight lanes' indices i_l (idx2 = 2 i_l): one
// 16-byte load per lane, the firsts and the seconds then gathered into one vector each.
__attribute__((target("avx512f"))) inline void pairs8(const std::uint64_t* tab, __m512i idx2, __m512d& first,
                                                      __m512d& second) {
  // The callers mask the index to 0..127 before doubling it, so idx2 is even and at most 254 and
  // the pair stays inside the 256 entries. Even indices into a table aligned to 64 bytes also give
  // the 16-byte alignment that _mm_load_pd demands.
  alignas(64) long long at[8];
  _mm512_store_si512(at, idx2);
  // Only the view of the 64 bits changes; no integer is converted to a double. The second member
  // of a kTab pair is an integer still to be added to, and exp8 casts it back for that.
  const double* t = reinterpret_cast<const double*>(tab);
  const __m256d p01 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t + at[0])), _mm_load_pd(t + at[1]), 1);
  const __m256d p23 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t + at[2])), _mm_load_pd(t + at[3]), 1);
  const __m256d p45 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t + at[4])), _mm_load_pd(t + at[5]), 1);
  const __m256d p67 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t + at[6])), _mm_load_pd(t + at[7]), 1);
  // a = lanes 0,1,2,3 as (first, second) pairs; b = lanes 4..7.
  const __m512d a = _mm512_insertf64x4(_mm512_castpd256_pd512(p01), p23, 1);
  const __m512d b = _mm512_insertf64x4(_mm512_castpd256_pd512(p45), p67, 1);
  // In the two-source permutation, indices 0 to 7 select from a and 8 to 15 from b. The odd
  // positions are therefore the second members of lanes 0 to 7 in order, and the even positions
  // the first members.
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  first = _mm512_permutex2var_pd(a, even, b);
  second = _mm512_permutex2var_pd(a, odd, b);
}

// One vector; `ok` receives a bit per lane computed here (the others go to the scalar
// function). The operations and their fusions are the C library's for processors with FMA.
__attribute__((target("avx512f"))) inline __m512d exp8(__m512d x, __mmask8& ok) {
  // The work is done on all eight lanes whatever their values. A lane whose ok bit is clear holds
  // a meaningless result that the caller has to replace.
  const __m512i bits = _mm512_castpd_si512(x);
  // The mask 0x7ff drops the sign bit, so positive and negative x are judged alike by magnitude.
  // Infinities and NaN have the field 0x7ff and fall above the range.
  const __m512i top = _mm512_and_si512(_mm512_srli_epi64(bits, 52), _mm512_set1_epi64(0x7ff));
  ok = _mm512_cmple_epu64_mask(_mm512_sub_epi64(top, _mm512_set1_epi64(kExpTopLow)), _mm512_set1_epi64(kExpTopSpan));
  const __m512d shift = _mm512_set1_pd(kShift);
  // For x = 1 the product is about 184.66 and rounds to k = 185. The fusion means that only this
  // one rounding to an integer takes place.
  __m512d kd = _mm512_fmadd_pd(x, _mm512_set1_pd(kInvLn2N), shift);
  // The bits must be taken before the shift is subtracted again: only while the shift is still in
  // kd do its low mantissa bits spell out k.
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  // The high part goes first, because it cancels most of x; the low part then corrects the small
  // difference. With x = 1 and k = 185, r is about -0.0018, inside the bound ln2/256 of about
  // 0.0027.
  __m512d r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2HiN), x);
  r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2LoN), r);
  // Masking the two's complement bits gives the non-negative remainder for negative k too;
  // doubling it turns an entry number into the position of its pair.
  const __m512i idx = _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), 1);
  __m512d tail, sb0;
  pairs8(kTab, idx, tail, sb0);
  // With k = 128 q + i, k << 45 is q in the exponent field plus i << 45, and the table entry
  // already has i << 45 taken off, so the sum is the bits of 2^q * 2^(i/128). For k = 185, i is 57
  // and q is 1. The left shift also throws away the bits of kShift in ki.
  const __m512i sb = _mm512_add_epi64(_mm512_castpd_si512(sb0), _mm512_slli_epi64(ki, 45));
  const __m512d p23 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC3), _mm512_set1_pd(kC2));
  // The tail is a relative correction to the rounded table value, so it is added to r, the
  // first-order term of exp(r) - 1.
  const __m512d tr = _mm512_add_pd(r, tail);
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p45 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC5), _mm512_set1_pd(kC4));
  // The sum is built as (r + tail) + r^2 (C2 + C3 r) + r^4 (C4 + C5 r). Any other grouping, or a
  // fusion added or removed, is equal in algebra but may round differently, and then agrees
  // rejects the kernel.
  const __m512d t = _mm512_fmadd_pd(p23, r2, tr);
  const __m512d r4 = _mm512_mul_pd(r2, r2);
  const __m512d tmp = _mm512_fmadd_pd(r4, p45, t);
  const __m512d scale = _mm512_castsi512_pd(sb);
  // scale + scale * tmp is rounded once. For |x| < 512 the scale stays between about 2^-739 and
  // 2^739, so it is a normal number and neither overflow nor a subnormal result needs care here.
  return _mm512_fmadd_pd(scale, tmp, scale);
}

// Evaluates the table method for all lanes and, if at least one lane is near 1, the second
// polynomial for all lanes as well, then picks per lane. As in exp8, lanes with a clear ok bit
// hold nothing usable.
__attribute__((target("avx512f"))) inline __m512d log8(__m512d x, __mmask8& ok) {
  const __m512i ix = _mm512_castpd_si512(x);
  // The sign stays in these 16 bits, unlike in exp8. Accepted are 0x0010 (the smallest normal
  // number) to 0x7fef (the largest finite one): smaller fields wrap round in the subtraction, and
  // a set sign bit gives at least 0x7ff0, above the limit 0x7fdf.
  const __m512i top = _mm512_srli_epi64(ix, 48);
  // Zero, subnormal, negative, infinite and NaN inputs go to the scalar function.
  ok = _mm512_cmple_epu64_mask(_mm512_sub_epi64(top, _mm512_set1_epi64(0x10)), _mm512_set1_epi64(0x7fdf));
  const __mmask8 near =
      _mm512_cmplt_epu64_mask(_mm512_sub_epi64(ix, _mm512_set1_epi64(kNearLow)), _mm512_set1_epi64(kNearSpan));

  // Away from 1.
  const __m512i tmp = _mm512_sub_epi64(ix, _mm512_set1_epi64(kOff));
  // The shift by 45 brings the 7 bits just below the exponent to the bottom; the exponent bits
  // above them are masked off before doubling.
  const __m512i i2 = _mm512_slli_epi64(_mm512_and_si512(_mm512_srli_epi64(tmp, 45), _mm512_set1_epi64(127)), 1);
  // The shift is arithmetic because k is negative for x below 0.6875. AVX-512F has no conversion
  // from 64-bit integers to doubles, hence the detour through 32 bits, where k fits easily.
  const __m512d kd = _mm512_cvtepi32_pd(_mm512_cvtepi64_epi32(_mm512_srai_epi64(tmp, 52)));
  // Subtracting the top 12 bits of tmp takes k out of the exponent of x, which divides by 2^k
  // exactly and leaves z.
  const __m512d z =
      _mm512_castsi512_pd(_mm512_sub_epi64(ix, _mm512_and_si512(tmp, _mm512_set1_epi64(static_cast<long long>(0xfff0000000000000ULL)))));
  __m512d invc, logc;
  pairs8(kLogTab, i2, invc, logc);
  // z * invc is close to 1, so the subtraction cancels its leading bits. Fused, the product is not
  // rounded before that, and r keeps bits that a separate multiplication would lose.
  const __m512d r = _mm512_fmadd_pd(z, invc, _mm512_set1_pd(-1.0));
  const __m512d w = _mm512_fmadd_pd(kd, _mm512_set1_pd(kLn2Hi), logc);
  const __m512d hi = _mm512_add_pd(r, w);
  // (w - hi) + r is zero in algebra, but in floating point it recovers what rounding r + w to hi
  // dropped. Simplifying or reordering it would lose that correction.
  const __m512d lo = _mm512_fmadd_pd(kd, _mm512_set1_pd(kLn2Lo), _mm512_add_pd(_mm512_sub_pd(w, hi), r));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p12 = _mm512_fmadd_pd(r, _mm512_set1_pd(kA[2]), _mm512_set1_pd(kA[1]));
  const __m512d r3 = _mm512_mul_pd(r, r2);
  const __m512d p34 = _mm512_fmadd_pd(r, _mm512_set1_pd(kA[4]), _mm512_set1_pd(kA[3]));
  const __m512d lo2 = _mm512_fmadd_pd(r2, _mm512_set1_pd(kA[0]), lo);
  const __m512d p = _mm512_fmadd_pd(p34, r2, p12);
  // The small terms are summed first and hi is added last, so the final rounding falls on the full
  // sum.
  const __m512d far = _mm512_add_pd(_mm512_fmadd_pd(r3, p, lo2), hi);
  // Skips the second polynomial when no lane needs it. A part vector padded with ones does not
  // leave here, since 1.0 lies in the near range.
  if (near == 0) return far;

  // Near 1.
  const __m512d b0 = _mm512_set1_pd(kB[0]);
  // Exact for the lanes that use it, as x is within a factor of two of 1. For x = 1, s is 0 and
  // the steps below give +0 without a special case.
  const __m512d s = _mm512_sub_pd(x, _mm512_set1_pd(1.0));
  // The polynomial is put together in groups of three coefficients joined by powers of s^3: q12
  // takes kB[1] to kB[3], q45 takes kB[4] to kB[6], and q78 with the two lines on q takes kB[7] to
  // kB[10].
  __m512d q12 = _mm512_fmadd_pd(s, _mm512_set1_pd(kB[2]), _mm512_set1_pd(kB[1]));
  __m512d q45 = _mm512_fmadd_pd(s, _mm512_set1_pd(kB[5]), _mm512_set1_pd(kB[4]));
  const __m512d s2 = _mm512_mul_pd(s, s);
  const __m512d q78 = _mm512_fmadd_pd(s, _mm512_set1_pd(kB[8]), _mm512_set1_pd(kB[7]));
  q12 = _mm512_fmadd_pd(s2, _mm512_set1_pd(kB[3]), q12);
  q45 = _mm512_fmadd_pd(s2, _mm512_set1_pd(kB[6]), q45);
  const __m512d s3 = _mm512_mul_pd(s, s2);
  __m512d q = _mm512_fmadd_pd(s2, _mm512_set1_pd(kB[9]), q78);
  q = _mm512_fmadd_pd(s3, _mm512_set1_pd(kB[10]), q);
  q = _mm512_fmadd_pd(q, s3, q45);
  q = _mm512_fmadd_pd(q, s3, q12);
  const __m512d two27 = _mm512_set1_pd(0x1p27);
  // s * 2^27 + s is rounded at the scale of the large product, and taking s * 2^27 away again
  // leaves s rounded to about its upper 26 bits. The square of shi then fits a double without
  // rounding.
  const __m512d shi = _mm512_fnmadd_pd(two27, s, _mm512_fmadd_pd(s, two27, s));
  const __m512d shi2 = _mm512_mul_pd(shi, shi);
  const __m512d slo = _mm512_sub_pd(s, shi);
  // nhi is s - shi^2/2 after rounding; the next line computes the part which that rounding
  // dropped, again by an order of operations that must not be simplified.
  const __m512d nhi = _mm512_fmadd_pd(shi2, b0, s);
  __m512d nlo = _mm512_fmadd_pd(shi2, b0, _mm512_sub_pd(s, nhi));
  // Supplies the part of -s^2/2 that shi^2 leaves out, using s^2 - shi^2 = (s - shi)(s + shi) =
  // slo (s + shi).
  nlo = _mm512_fmadd_pd(_mm512_mul_pd(b0, slo), _mm512_add_pd(s, shi), nlo);
  const __m512d nearv = _mm512_add_pd(nhi, _mm512_fmadd_pd(q, s3, nlo));
  return _mm512_mask_blend_pd(near, far, nearv);
}

// f over n values, whole vectors straight through and the last part vector padded with
// ones; the lanes f leaves to the scalar function from `one`.
template <__m512d (*f)(__m512d, __mmask8&), double (*one)(double)>
__attribute__((target("avx512f"))) void many_avx512(const double* x, double* out, int n) {
  // Each group is read whole before its results are written, which is why out may be the same
  // array as x. If out were x shifted by a few elements, later groups would read results instead
  // of inputs. For n <= 0 nothing is touched.
  for (int k = 0; k < n; k += 8) {
    const int m = n - k < 8 ? n - k : 8;
    // One bit per element that exists: m = 3 gives binary 111, and m = 8 gives 255, which still
    // fits the mask.
    const __mmask8 live = static_cast<__mmask8>((1u << m) - 1u);
    // The masked load does not access the elements past the end of x. The ones that fill those
    // lanes are in the range both kernels handle.
    const __m512d v = m == 8 ? _mm512_loadu_pd(x + k) : _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), live, x + k);
    __mmask8 ok;
    const __m512d e = f(v, ok);
    // Inverting the widened mask also sets bits 8 and up; the AND with live clears them together
    // with the padding lanes.
    const unsigned bad = ~static_cast<unsigned>(ok) & live;
    if (bad != 0) {
      // The inputs are saved before the store to out, because with out == x that store overwrites
      // the values the scalar function still has to see.
      alignas(64) double in[8];
      _mm512_store_pd(in, v);
      _mm512_mask_storeu_pd(out + k, live, e);
      // b &= b - 1 clears the lowest set bit and ctz gives its position, so bad = binary 101
      // visits lanes 0 and 2 and then stops.
      for (unsigned b = bad; b != 0; b &= b - 1) out[k + __builtin_ctz(b)] = one(in[__builtin_ctz(b)]);
    } else if (m == 8) {
      _mm512_storeu_pd(out + k, e);
    } else {
      _mm512_mask_storeu_pd(out + k, live, e);
    }
  }
}

// ---- AVX2 with FMA ---------------------------------------------------------------------
// Lanes where a <= b as unsigned 64-bit integers, as a 4-bit mask.
__attribute__((target("avx2"))) inline int le_u64(__m256i a, __m256i b) {
  // AVX2 compares 64-bit integers only as signed. Flipping the top bit of both operands maps
  // unsigned order onto signed order, and a <= b is then read off as the inverse of a > b.
  const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL));
  const __m256i gt = _mm256_cmpgt_epi64(_mm256_xor_si256(a, flip), _mm256_xor_si256(b, flip));
  return ~_mm256_movemask_pd(_mm256_castsi256_pd(gt)) & 0xf;
}

// The pairs tab[2 i_l], tab[2 i_l + 1] of the four lanes' indices (idx2 = 2 i_l), as pairs8.
__attribute__((target("avx2"))) inline void pairs4(const std::uint64_t* tab, __m256i idx2, __m256d& first,
                                                   __m256d& second) {
  alignas(32) long long at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), idx2);
  const double* t = reinterpret_cast<const double*>(tab);
  // Lanes 0 and 2 share a register, and so do 1 and 3, because the unpack instructions work within
  // each 128-bit half: interleaving p02 with p13 then yields the order 0, 1, 2, 3 with no further
  // permutation.
  const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t + at[0])), _mm_load_pd(t + at[2]), 1);
  const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t + at[1])), _mm_load_pd(t + at[3]), 1);
  first = _mm256_unpacklo_pd(p02, p13);
  second = _mm256_unpackhi_pd(p02, p13);
}

// The same steps as exp8 on four lanes, with ok as the low four bits of an int. The two have to
// stay in step operation by operation, since both are checked against the same std::exp.
__attribute__((target("avx2,fma"))) inline __m256d exp4(__m256d x, int& ok) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256i top = _mm256_and_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x7ff));
  ok = le_u64(_mm256_sub_epi64(top, _mm256_set1_epi64x(kExpTopLow)), _mm256_set1_epi64x(kExpTopSpan));
  const __m256d shift = _mm256_set1_pd(kShift);
  __m256d kd = _mm256_fmadd_pd(x, _mm256_set1_pd(kInvLn2N), shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2HiN), x);
  r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2LoN), r);
  const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
  __m256d tail, sb0;
  pairs4(kTab, idx, tail, sb0);
  // For x = -1, k is -185, the masked index is 71 and q is -2, so the scale is 2^-2 * 2^(71/128),
  // about 2^-1.445, and r of about 0.0018 makes up the rest.
  const __m256i sb = _mm256_add_epi64(_mm256_castpd_si256(sb0), _mm256_slli_epi64(ki, 45));
  const __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC3), _mm256_set1_pd(kC2));
  const __m256d tr = _mm256_add_pd(r, tail);
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC5), _mm256_set1_pd(kC4));
  const __m256d t = _mm256_fmadd_pd(p23, r2, tr);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  const __m256d tmp = _mm256_fmadd_pd(r4, p45, t);
  const __m256d scale = _mm256_castsi256_pd(sb);
  return _mm256_fmadd_pd(scale, tmp, scale);
}

// The four-lane counterpart of log8, with the same order of operations. The differences lie in how
// AVX2 has to express the masks, the exponent and the final selection.
__attribute__((target("avx2,fma"))) inline __m256d log4(__m256d x, int& ok) {
  const __m256i ix = _mm256_castpd_si256(x);
  const __m256i top = _mm256_srli_epi64(ix, 48);
  ok = le_u64(_mm256_sub_epi64(top, _mm256_set1_epi64x(0x10)), _mm256_set1_epi64x(0x7fdf));
  // le_u64 offers only <=, so the strict test "difference < span" is written as the inverse of
  // "span <= difference".
  const int near = ~le_u64(_mm256_set1_epi64x(kNearSpan), _mm256_sub_epi64(ix, _mm256_set1_epi64x(kNearLow))) & 0xf;

  const __m256i tmp = _mm256_sub_epi64(ix, _mm256_set1_epi64x(kOff));
  const __m256i i2 = _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(tmp, 45), _mm256_set1_epi64x(127)), 1);
  // k = tmp >> 52 (arithmetic): the high 32 bits of each lane shifted by 20, gathered into
  // four 32-bit integers.
  const __m256i hi32 = _mm256_srai_epi32(tmp, 20);
  // AVX2 has no arithmetic right shift of 64-bit lanes. The high half suffices, as k sits in its
  // top 12 bits and 20 is 52 - 32. Positions 1, 3, 5 and 7 are the high halves; the four zeros
  // fill the part that the cast drops.
  const __m128i k32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(hi32, _mm256_setr_epi32(1, 3, 5, 7, 0, 0, 0, 0)));
  const __m256d kd = _mm256_cvtepi32_pd(k32);
  const __m256d z = _mm256_castsi256_pd(
      _mm256_sub_epi64(ix, _mm256_and_si256(tmp, _mm256_set1_epi64x(static_cast<long long>(0xfff0000000000000ULL)))));
  __m256d invc, logc;
  pairs4(kLogTab, i2, invc, logc);
  const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
  const __m256d w = _mm256_fmadd_pd(kd, _mm256_set1_pd(kLn2Hi), logc);
  const __m256d hi = _mm256_add_pd(r, w);
  const __m256d lo = _mm256_fmadd_pd(kd, _mm256_set1_pd(kLn2Lo), _mm256_add_pd(_mm256_sub_pd(w, hi), r));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p12 = _mm256_fmadd_pd(r, _mm256_set1_pd(kA[2]), _mm256_set1_pd(kA[1]));
  const __m256d r3 = _mm256_mul_pd(r, r2);
  const __m256d p34 = _mm256_fmadd_pd(r, _mm256_set1_pd(kA[4]), _mm256_set1_pd(kA[3]));
  const __m256d lo2 = _mm256_fmadd_pd(r2, _mm256_set1_pd(kA[0]), lo);
  const __m256d p = _mm256_fmadd_pd(p34, r2, p12);
  const __m256d far = _mm256_add_pd(_mm256_fmadd_pd(r3, p, lo2), hi);
  if (near == 0) return far;

  const __m256d b0 = _mm256_set1_pd(kB[0]);
  const __m256d s = _mm256_sub_pd(x, _mm256_set1_pd(1.0));
  __m256d q12 = _mm256_fmadd_pd(s, _mm256_set1_pd(kB[2]), _mm256_set1_pd(kB[1]));
  __m256d q45 = _mm256_fmadd_pd(s, _mm256_set1_pd(kB[5]), _mm256_set1_pd(kB[4]));
  const __m256d s2 = _mm256_mul_pd(s, s);
  const __m256d q78 = _mm256_fmadd_pd(s, _mm256_set1_pd(kB[8]), _mm256_set1_pd(kB[7]));
  q12 = _mm256_fmadd_pd(s2, _mm256_set1_pd(kB[3]), q12);
  q45 = _mm256_fmadd_pd(s2, _mm256_set1_pd(kB[6]), q45);
  const __m256d s3 = _mm256_mul_pd(s, s2);
  __m256d q = _mm256_fmadd_pd(s2, _mm256_set1_pd(kB[9]), q78);
  q = _mm256_fmadd_pd(s3, _mm256_set1_pd(kB[10]), q);
  q = _mm256_fmadd_pd(q, s3, q45);
  q = _mm256_fmadd_pd(q, s3, q12);
  const __m256d two27 = _mm256_set1_pd(0x1p27);
  const __m256d shi = _mm256_fnmadd_pd(two27, s, _mm256_fmadd_pd(s, two27, s));
  const __m256d shi2 = _mm256_mul_pd(shi, shi);
  const __m256d slo = _mm256_sub_pd(s, shi);
  const __m256d nhi = _mm256_fmadd_pd(shi2, b0, s);
  __m256d nlo = _mm256_fmadd_pd(shi2, b0, _mm256_sub_pd(s, nhi));
  nlo = _mm256_fmadd_pd(_mm256_mul_pd(b0, slo), _mm256_add_pd(s, shi), nlo);
  const __m256d nearv = _mm256_add_pd(nhi, _mm256_fmadd_pd(q, s3, nlo));
  // Lane l of the blend mask: bit l of near, spread to the lane's sign bit.
  const __m256i sel = _mm256_cmpgt_epi64(
      _mm256_and_si256(_mm256_set1_epi64x(near), _mm256_setr_epi64x(1, 2, 4, 8)), _mm256_setzero_si256());
  // blendv looks at the sign bit of each lane only. With near = binary 0100, the AND leaves 4 in
  // lane 2 and 0 elsewhere, so the comparison sets lane 2 alone and nearv is taken there.
  return _mm256_blendv_pd(far, nearv, _mm256_castsi256_pd(sel));
}

// The loop of many_avx512 for four lanes, without mask registers: a part vector passes through
// small arrays on its way in and out, so memory past the end of x or out is not touched.
template <__m256d (*f)(__m256d, int&), double (*one)(double)>
__attribute__((target("avx2,fma"))) void many_avx2(const double* x, double* out, int n) {
  for (int k = 0; k < n; k += 4) {
    const int m = n - k < 4 ? n - k : 4;
    alignas(32) double in[4] = {1.0, 1.0, 1.0, 1.0};
    __m256d v;
    if (m == 4) {
      v = _mm256_loadu_pd(x + k);
    } else {
      for (int l = 0; l < m; ++l) in[l] = x[k + l];
      v = _mm256_load_pd(in);
    }
    int ok;
    const __m256d e = f(v, ok);
    const unsigned bad = ~static_cast<unsigned>(ok) & ((1u << m) - 1u);
    // Only a full vector with no lane left over is stored directly; the rest of the loop body
    // serves both the scalar lanes and the short last group.
    if (m == 4 && bad == 0) {
      _mm256_storeu_pd(out + k, e);
      continue;
    }
    // Needed for full vectors too, where in still holds its initial ones. It comes before the
    // writes to out, so the scalar function gets the inputs even when out is x.
    _mm256_store_pd(in, v);
    alignas(32) double res[4];
    _mm256_store_pd(res, e);
    for (unsigned b = bad; b != 0; b &= b - 1) res[__builtin_ctz(b)] = one(in[__builtin_ctz(b)]);
    for (int l = 0; l < m; ++l) out[k + l] = res[l];
  }
}

// Gives the many_ templates one function of type double(double) to take as an argument, where
// std::exp is a set of overloads.
double exp_one(double x) { return std::exp(x); }
double log_one(double x) { return std::log(x); }

// The values the vector code is checked on before its first use: for the exponential,
// every table entry at several points of its interval, a spread over the main range and
// values past its edges; for the logarithm, every subinterval of every binade from 2^-60
// to 2^60, the range near 1 densely, and the edges.
void check_values(bool log, double* x, int n) {
  // A xorshift generator with a fixed start, so every run tests the same values. The start must
  // not be zero, because shifts and exclusive ors would keep it at zero.
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  for (int k = 0; k < n; ++k) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    // The top 53 bits of the product times 2^-53 are represented exactly, so u can be 0 but does
    // not round up to 1.
    const double u = static_cast<double>((s * 0x2545f4914f6cdd1dULL) >> 11) * 0x1.0p-53;  // [0, 1)
    if (!log) {
      // With n = 4096, k / 8 - n / 32 runs from -128 to 127 in units of four table steps, so x
      // covers about -2.77 to 2.77, eight turns of the table with 16 values per entry on average.
      // The next part reaches to 700 either way, past the limit of 512, and the last eighth stays
      // within 0.001 of zero.
      if (k < n / 2)
        x[k] = (static_cast<double>(k / 8 - n / 32) + u) * 0x1.62e42fefa39efp-8 * 4.0;
      else if (k < n - n / 8)
        x[k] = (2.0 * u - 1.0) * 700.0;
      else
        x[k] = (2.0 * u - 1.0) * 1e-3;
    } else {
      // k % 120 - 60 steps through the exponents -60 to 59, giving 17 or 18 random values for each
      // with n = 4096. The next part, 0.9 to 1.1, crosses both ends of the range near 1.
      if (k < n / 2)
        x[k] = std::ldexp(1.0 + u, (k % 120) - 60);
      else if (k < n - n / 8)
        x[k] = 0.9 + 0.2 * u;
      else
        x[k] = u;
    }
  }
  // 2^-54 is the smallest magnitude the kernels accept and -2^-55 is below it; 511.9 and 512 lie
  // on either side of the upper limit; exp(-745.2) underflows to zero and exp(710) overflows to
  // infinity.
  const double edges_exp[] = {0.0, 0x1p-54, -0x1p-55, 511.9, -511.9, 512.0, -745.2, 710.0};
  // The second value is the first inside the near range and the third the first beyond it. Zero,
  // -1 and the subnormal 2^-1030 have to come out of the scalar path.
  const double edges_log[] = {1.0, 1.0 - 0x1p-4, 1.0 + 0x1.09p-4, 0x1.0fffffffffffffp0, 0.0, -1.0, 0x1p-1030, 1e300};
  // Overwrites the first eight values, so n must be at least 8. Accepted and rejected inputs end
  // up side by side in one vector, which also tests the replacement of single lanes.
  for (int k = 0; k < 8; ++k) x[k] = log ? edges_log[k] : edges_exp[k];
}

// Runs a whole many_ loop, scalar lanes included, and compares it with the standard function. 4096
// is a multiple of both vector widths, so the part vector at the end of an array is not exercised
// here. The two arrays take 64 KB of stack.
bool agrees(void (*f)(const double*, double*, int), bool log) {
  constexpr int kN = 4096;
  double x[kN], got[kN];
  check_values(log, x, kN);
  f(x, got, kN);
  for (int k = 0; k < kN; ++k) {
    const double want = log ? std::log(x[k]) : std::exp(x[k]);
    // Bytes are compared because == would call 0.0 and -0.0 equal and would call a NaN different
    // from itself.
    if (std::memcmp(&want, &got[k], sizeof(double)) != 0) return false;
  }
  return true;
}

// The AVX2 kernels are built for FMA as well, which is a separate processor feature and so gets
// its own test. The AVX-512 kernels need none, as the 512-bit fused operations belong to AVX-512F.
bool has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}

// Whether the vector code of each function and level gives std::exp's and std::log's
// bits here; decided once.
struct Usable {
  // One flag per kernel, so a mismatch in one function or width leaves the others in use. The 2 in
  // exp2 and log2 stands for AVX2, not for base two.
  bool exp512, log512, exp2, log2;
};

// The static local is initialized once even when several threads arrive together; the others wait.
// The check has to call the many_ loops directly: going through exp_exact would re-enter this
// initialization.
const Usable& usable() {
  static const Usable u = [] {
    Usable r{false, false, false, false};
    const base::SimdLevel cpu = base::simd_cpu_level();
    if (cpu == base::SimdLevel::avx512) {
      r.exp512 = agrees(many_avx512<exp8, exp_one>, false);
      r.log512 = agrees(many_avx512<log8, log_one>, true);
    }
    // Also runs when the processor level is avx512, so the answer is there if the dispatch level
    // is avx2 on such a machine.
    if (cpu != base::SimdLevel::scalar && has_fma()) {
      r.exp2 = agrees(many_avx2<exp4, exp_one>, false);
      r.log2 = agrees(many_avx2<log4, log_one>, true);
    }
    return r;
  }();
  return u;
}

}  // namespace

// True only if both functions pass at the current level; with one of them failing this returns
// false although the other still runs in vectors. The first call at a vector level runs the check,
// while the scalar level returns without it.
bool exact_math_in_vectors() {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512: return usable().exp512 && usable().log512;
    case base::SimdLevel::avx2: return usable().exp2 && usable().log2;
    case base::SimdLevel::scalar: break;
  }
  return false;
}

// The level is read on every call, so a change of level takes effect at the next call, while the
// verdicts of usable() stay fixed.
void exp_exact(const double* x, double* out, int n) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512:
      if (usable().exp512) return many_avx512<exp8, exp_one>(x, out, n);
      break;
    case base::SimdLevel::avx2:
      if (usable().exp2) return many_avx2<exp4, exp_one>(x, out, n);
      break;
    case base::SimdLevel::scalar: break;
  }
  // Also the path after a failed check: a rejected AVX-512 kernel falls back to this loop and not
  // to the AVX2 one.
  for (int k = 0; k < n; ++k) out[k] = std::exp(x[k]);
}

// Mirrors exp_exact but depends on the flags for the logarithm alone, so the two functions may run
// in different ways at the same level.
void log_exact(const double* x, double* out, int n) {
  switch (base::simd_level()) {
    case base::SimdLevel::avx512:
      if (usable().log512) return many_avx512<log8, log_one>(x, out, n);
      break;
    case base::SimdLevel::avx2:
      if (usable().log2) return many_avx2<log4, log_one>(x, out, n);
      break;
    case base::SimdLevel::scalar: break;
  }
  for (int k = 0; k < n; ++k) out[k] = std::log(x[k]);
}

}  // namespace korvane::numerics
