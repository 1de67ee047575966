-- Reads and writes in turn: GET /api/state between each settings change, the changes
-- alternating so every POST really alters the state file. `-- TOKEN` is required.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local headers = { ["X-Kolm-Token"] = args[1], ["Content-Type"] = "application/json" }
  local get = wrk.format("GET", "/api/state", headers)
  requests = {
    get, wrk.format("POST", "/api/notify", headers, '{"enabled":true}'),
    get, wrk.format("POST", "/api/shortcut", headers, '{"key":"j","cmd":true,"shift":true}'),
    get, wrk.format("POST", "/api/notify", headers, '{"enabled":false}'),
    get, wrk.format("POST", "/api/shortcut", headers, '{"key":"k","cmd":true,"shift":false}'),
  }
  next_index = 0
  non2xx = 0
  answered = 0
end

function request()
  next_index = next_index % #requests + 1
  return requests[next_index]
end

-- wrk only counts statuses above 399; this counts everything outside 2xx.
function response(status, headers, body)
  answered = answered + 1
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  end
end

function done(summary, latency, requests_)
  local non2xx_total, answered_total = 0, 0
  for _, t in ipairs(threads) do
    non2xx_total = non2xx_total + t:get("non2xx")
    answered_total = answered_total + t:get("answered")
  end
  local e = summary.errors
  io.write(string.format(
    "kolm-wrk requests=%d seconds=%.3f rps=%.0f connect=%d read=%d write=%d timeout=%d " ..
    "status=%d non2xx=%d answered=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    e.connect, e.read, e.write, e.timeout, e.status, non2xx_total, answered_total,
    latency:percentile(50), latency:percentile(99)))
end
