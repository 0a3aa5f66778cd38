// The simulation: the design, then every marker drawn once and handed to each way of
// observing it.

#include <system_error>

#include "base/stop.hpp"
#include "simulate.hpp"

namespace korvane::sim {

void simulate(const Options& o, Given& given) {
  const Dir dir(o.outdir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) platform_failure("korvane_simulate: cannot create directory " + o.outdir);

  Streams streams(o.seed);
  Rng tree = streams[Stream::kTree], design_rng = streams[Stream::kDesign], markers = streams[Stream::kMarkers];
  const Matrix omega = given.omega.empty() ? draw_omega(o, tree) : given.omega;
  MarkerModel model(o, draw_design(o, design_rng), omega);
  const Design& d = model.design();
  write_truth(o, dir, d, omega);

  // The order matters only where a sink reuses another's draws: the VCF writes the
  // pools' reads.
  std::vector<std::unique_ptr<Sink>> sinks;
  if (o.pool) sinks.push_back(pools_sink(o, dir, given, streams[Stream::kPool]));
  if (o.indseq) sinks.push_back(likelihoods_sink(o, dir, streams[Stream::kInd]));
  if (o.root) sinks.push_back(root_sink(o, dir, streams[Stream::kRoot]));
  if (o.vcf) sinks.push_back(vcf_sink(o, dir, streams[Stream::kVcf]));
  sinks.push_back(counts_sink(o, dir));

  Marker m;
  for (int i = 0; i < o.nsnp; ++i) {
    m.index = i;
    m.copied = given.sizes ? &given.sizes->next() : nullptr;
    model.draw(markers, m);
    for (auto& s : sinks) s->marker(m);
  }
  for (auto& s : sinks) s->close();
}

}  // namespace korvane::sim
