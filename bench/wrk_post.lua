-- Settings changes only, alternating so every POST really alters the state file; run beside a
-- reading wrk so the reads' latency can be told apart from the writes'. `-- TOKEN` is required.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local headers = { ["X-Kolm-Token"] = args[1], ["Content-Type"] = "application/json" }
  requests = {
    wrk.format("POST", "/api/notify", headers, '{"enabled":true}'),
    wrk.format("POST", "/api/shortcut", headers, '{"key":"j","cmd":true,"shift":true}'),
    wrk.format("POST", "/api/notify", headers, '{"enabled":false}'),
    wrk.format("POST", "/api/shortcut", headers, '{"key":"k","cmd":true,"shift":false}'),
  }
  next_index = 0
  non2xx = 0
end

function request()
  next_index = next_index % #requests + 1
  return requests[next_index]
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  end
end

function done(summary, latency, requests_)
  local non2xx_total = 0
  for _, t in ipairs(threads) do
    non2xx_total = non2xx_total + t:get("non2xx")
  end
  local e = summary.errors
  io.write(string.format(
    "kolm-wrk requests=%d seconds=%.3f rps=%.0f connect=%d read=%d write=%d timeout=%d " ..
    "status=%d non2xx=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    e.connect, e.read, e.write, e.timeout, e.status, non2xx_total,
    latency:percentile(50), latency:percentile(99)))
end
