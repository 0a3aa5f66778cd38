// The help pages of korvane-prep.

#include "prep/options.hpp"

namespace korvane::prep {

namespace {

// Holds the help pages as raw string literals and assembles the page asked for. help_text puts a
// command's own page in front of the shared option block, or returns the general page when no
// command is given. The texts are fixed, so defaults, limits and file names in them have to be
// kept in step by hand with the code that parses and applies the options.
constexpr const char* kMainHelp = R"(korvane-prep: converts VCF/BCF and pool-seq sync files to korvane's input files.

Usage:
  korvane-prep counts      --vcf FILE --popmap FILE --out PREFIX [options]
  korvane-prep pool        (--vcf FILE | --sync FILE) --poolsizes N|FILE --out PREFIX [options]
  korvane-prep likelihoods --vcf FILE --popmap FILE --out PREFIX [options]

  counts       allele counts per population from the GT of individuals   (korvane -gfile)
  pool         read counts per pool from AD, or from a sync file         (-gfile -poolsizefile)
  likelihoods  genotype likelihoods of individuals from PL or GL         (-gfile -indseq)

'korvane-prep COMMAND --help' describes a command and its options.
)";

// Appended to all three command pages, so an edit here shows up in each of them. Parts that hold
// for only some commands name them in brackets, as the population map section does. The literal
// opens with a line break, which makes the blank line after the command's own text. Defaults stand
// in square brackets at the right as plain text.
constexpr const char* kCommonOptions = R"(
Population map (counts, likelihoods)
  --popmap FILE        two columns: sample, population (blank- or tab-separated;
                       '#' starts a comment). Populations are numbered in the order
                       they are first seen in the map.
  --pops A,B,...       use these populations, in this order (every one must keep a
                       sample of the file); other populations of the map are left out
  Samples of the map absent from the file, and samples of the file absent from the
  map, are left out and reported. Populations of the map none of whose samples is in
  the file are left out and reported (unless named by --pops: then an error).

Sites kept (each filter is counted in the summary)
  Only biallelic SNPs are kept: multi-allelic records, indels, symbolic and other
  non-SNP alleles, and sites monomorphic in the kept samples are skipped.
  -r, --regions REG    CHR, CHR:FROM or CHR:FROM-TO (1-based, inclusive); several
                       separated by commas; positions may hold thousands separators
                       (chr1:1,000-2,000); a name holding ':' goes in braces
                       ({HLA:1}:5-9). Read through the index (.tbi/.csi) when there
                       is one (an index that does not fit the file is an error),
                       else by scanning the whole file; either way the records come
                       in file order, each once.
  --min-maf F          minimum minor-allele frequency over all populations    [0]
  --max-missing F      maximum share of missing samples in any population     [1]
                       (a site above it in one population is dropped)

Core subset (markers for estimating Omega, chosen among the kept markers)
  --core-every K       every K-th kept marker (markers 1, K+1, 2K+1, ...)
  --core-random N      a random sample of N kept markers (reservoir: one pass,
                       memory bounded by N), written in file order
  --seed S             seed of --core-random                                  [1]

Output
  --out PREFIX         prefix of the files written, such as DIR/name (DIR must
                       exist; a directory alone is refused)
  --chunk N            write the markers in chunks of N instead of one file:
                       PREFIX.chunkK.<data> and PREFIX.chunkK.markers.tsv, K = 1, 2,
                       ... (not zero-padded); PREFIX.chunks.tsv lists the chunks.
                       Records must then be sorted by position within a chromosome.
  --threads N          threads: a VCF (plain or bgzip) read in file order is
                       parsed by N worker threads; a BCF, or a VCF read through
                       its index, gets N decompression threads of htslib   [0]
                       (the output does not depend on N)
  --quiet              no progress line (it is only shown on a terminal anyway)

Files written
  PREFIX.<data>        the data file: .geno (counts, pool) or .genolike (likelihoods)
  PREFIX.markers.tsv   index, chrom, pos, id, ref, alt of every kept marker, in the
                       order of the data file (tab-separated, header line); index is
                       the global 1-based marker number, also in chunk tables
  PREFIX.popnames      population names: line j = population j
  PREFIX.poolsize      (pool) the pool sizes, one line
  PREFIX.core.<data>, PREFIX.core.markers.tsv   with --core-every / --core-random
  PREFIX.log           the command line and the summary of the filters
Files are written under temporary names (ending in .part) and renamed at the end;
after an error nothing is left that looks complete.

Input that is refused (with the file and the record)
  A compressed file cut short or damaged, or without BGZF's end-of-file block; a
  record with missing or surplus sample columns, an empty CHROM or a QUAL that is not
  a number; FORMAT values korvane cannot take (AD or PL beyond 2147483647, negative,
  an AD without exactly REF and ALT depths). A record that repeats the site of the
  one before it is kept and reported.
)";

// The counting rule in numbers: the genotypes 0/1, 1/1, ./. and 0/. in one population give 2 REF
// and 3 ALT copies. The sample ./. adds nothing and is the only missing one, because 0/. still has
// one called allele. The usage line repeats the one in kMainHelp, so change both together.
constexpr const char* kCountsHelp = R"(korvane-prep counts: allele counts per population from genotypes (GT).

Usage: korvane-prep counts --vcf FILE --popmap FILE --out PREFIX [options]

  --vcf FILE           VCF or BCF, plain or compressed, with FORMAT GT
  For each population the counts file holds the copies of the REF allele and of the
  ALT allele. Any ploidy: every called allele counts once, so a missing genotype adds
  nothing and a partly called one (0/.) adds its called allele. A sample is missing
  at a site when none of its alleles is called.
)";

// The sync rule in numbers: with reference base A and a single pool of 10:3:3:0:1:0, T and C tie
// at 3 and T wins by the stated order. The pool then has 10 REF and 3 ALT reads, and a depth of 13
// for --min-depth and --max-depth; the C and N reads do not count. The closing lines about the
// popmap are needed because the shared block that follows describes those options as well.
constexpr const char* kPoolHelp = R"(korvane-prep pool: read counts per pool, for korvane -gfile with -poolsizefile.

Usage: korvane-prep pool (--vcf FILE | --sync FILE) --poolsizes N|FILE --out PREFIX [options]

  --vcf FILE           VCF or BCF of pools (one sample per pool, in file order) with
                       FORMAT AD: the REF and ALT read depths
  --sync FILE          sync file (plain or gzip): chromosome, position, reference
                       base, then per pool the counts A:T:C:G:N:del. The two alleles
                       are the reference base and the most frequent other base over
                       all pools (ties broken in the order A, T, C, G); reads of N,
                       deletions and third bases are ignored. Sites whose reference
                       base is not A, C, G or T are skipped. -r filters by scanning.
  --names A,B,...      (sync) pool names for PREFIX.popnames       [pool1, pool2, ...]
  --poolsizes N|FILE   gene copies per pool: one whole number for every pool, or a
                       file holding one per pool (blank-separated, any lines);
                       each from 1 to 100000, as korvane takes them
  --min-depth D        drop a site whose depth (REF + ALT reads) in any pool is
                       below D                                                [0]
  --max-depth D        drop a site whose depth in any pool is above D         [none]
  A pool with no reads at a site counts as missing (--max-missing); the popmap
  options do not apply.
)";

// The conversion in numbers: GL values 0, -1.2 and -5 become the Phred triplet 0, 12, 50. If the
// best value is not 0, all three are shifted so that it is: -1, -2.2 and -6 give 10, 22, 60 and
// then 0, 12, 50. A missing triplet of 0,0,0 favours no genotype, which is why the text says it
// counts as missing.
constexpr const char* kLikelihoodsHelp = R"(korvane-prep likelihoods: genotype likelihoods of individuals, for korvane -gfile with -indseq.

Usage: korvane-prep likelihoods --vcf FILE --popmap FILE --out PREFIX [options]

  --vcf FILE           VCF or BCF with FORMAT PL (Phred) or GL (log10, converted to
                       Phred: -10 GL rounded, the best genotype set to 0); PL is used
                       when both are present. Diploid biallelic sites only: a site
                       where a kept sample has another number of likelihoods is
                       skipped and counted.
  The first line of the file gives the population number of each individual, the
  individuals grouped by population; then one line per marker of Phred triplets
  (0/0, 0/1, 1/1). A missing likelihood is written 0,0,0 and counts as missing.
  Monomorphic sites and --min-maf are judged on each individual's most likely
  genotype.
)";

}  // namespace

// Returns a new string by value, so the caller may change or keep it. The first literal is wrapped
// in std::string because two character pointers cannot be joined with +.
std::string help_text(Command c) {
  switch (c) {
    case Command::kCounts: return std::string(kCountsHelp) + kCommonOptions;
    case Command::kPool: return std::string(kPoolHelp) + kCommonOptions;
    case Command::kLikelihoods: return std::string(kLikelihoodsHelp) + kCommonOptions;
    // Listed by name and without a default label, so that a compiler with switch warnings on
    // points here when a Command is added without a page.
    case Command::kNone: break;
  }
  // Reached for Command::kNone, and for a value outside the listed cases, so every call returns
  // some text. The general page stands alone, without the shared options, and refers the user to
  // the help of each command.
  return kMainHelp;
}

}  // namespace korvane::prep
