-- One GET, repeated; `-- TOKEN` adds the API token header (left out for the nginx run).
-- Prints one "kolm-wrk" line that load.sh reads instead of wrk's own text.
function init(args)
  if args[1] and args[1] ~= "" then
    wrk.headers["X-Kolm-Token"] = args[1]
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "kolm-wrk requests=%d seconds=%.3f rps=%.0f connect=%d read=%d write=%d timeout=%d " ..
    "status=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    e.connect, e.read, e.write, e.timeout, e.status,
    latency:percentile(50), latency:percentile(99)))
end
