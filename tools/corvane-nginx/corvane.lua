-- The release site's answers, checked at the edge before nginx's static
-- module serves a file. They follow corvane-service's rules in the same
-- order (tools/README.md): the update-config for a device query, reports
-- passed to the collector, pool and script files only through a valid
-- signed URL, and one byte range at most.
--
-- init() runs in the master (init_by_lua), so the CDN key file is read once
-- as root and can stay readable by root alone; the workers inherit what it
-- read.
local ffi = require "ffi"
local bit = require "bit"

-- statx's layout is the same on every architecture, unlike stat's.
ffi.cdef [[
char *realpath(const char *path, char *resolved_path);
void free(void *ptr);
struct corvane_statx_timestamp { int64_t tv_sec; uint32_t tv_nsec; int32_t reserved; };
struct corvane_statx {
    uint32_t mask, blksize;
    uint64_t attributes;
    uint32_t nlink, uid, gid;
    uint16_t mode, spare0;
    uint64_t ino, size, blocks, attributes_mask;
    struct corvane_statx_timestamp atime, btime, ctime, mtime;
    uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
    uint64_t spare2[14];
};
int statx(int dirfd, const char *path, int flags, unsigned int mask, struct corvane_statx *buf);
]]
local AT_FDCWD = -100
local STATX_BASIC_STATS = 0x7ff

local M = {}
local cfg

local function fail(msg)
    error("corvane: " .. msg, 0)
end

local function realpath(path)
    local p = ffi.C.realpath(path, nil)
    if p == nil then return nil end
    local s = ffi.string(p)
    ffi.C.free(p)
    return s
end

local function read_all(path)
    local f = io.open(path, "rb")
    if not f then return nil end
    local data = f:read("*a")
    f:close()
    return data
end

-- The serial of a signed update-config (its document is compact JSON
-- before the 256-byte signature), as digits; nil when it has none.
local function document_serial(path)
    local data = read_all(path)
    if not data or #data < 256 then return nil end
    return data:sub(1, #data - 256):match('"serial":(%d+)')
end

-- Whether the decimal a is at most b, both without leading zeros (serials
-- go past what a Lua number holds exactly).
local function serial_at_most(a, b)
    if #a ~= #b then return #a < #b end
    return a <= b
end

-- Devices that leave a phase hold the phased serial and refuse a lower
-- one: a share below the largest it had waits until the current release
-- is above it. Checked at every start and reload, which then fails.
local function check_phase(phase_file, repository, current)
    local p = read_all(phase_file)
    if not p then return end
    local share = tonumber(p:match('"share":([%d.]+)'))
    local max = tonumber(p:match('"maxShare":([%d.]+)'))
    local doc = p:match('"updateConfig":"([^"]*)"')
    if not (share and max and doc) or share >= max then return end
    local phased = document_serial(repository .. "/" .. doc)
    local cur = document_serial(repository .. "/" .. current)
    if phased and (not cur or serial_at_most(cur, phased)) then
        fail(phase_file .. ": a share of " .. share .. "% below " .. max .. "% while the current update-config's serial " ..
             "is not above the phased one's (" .. phased .. ")")
    end
end

-- Settings of the site (tools/README.md): repository (required),
-- cdn_key_file (required), update_config, pool_prefix, url_window,
-- device_id_mask, phase_file (corvane-publish --share's setting).
function M.init(opts)
    if type(opts) ~= "table" then fail("init takes a table of settings") end
    local repo = opts.repository
    if type(repo) ~= "string" or repo == "" then fail("\"repository\" (a text) is required") end
    local real = realpath(repo)
    if not real then fail("repository " .. repo .. ": not found") end
    if type(opts.cdn_key_file) ~= "string" then fail("\"cdn_key_file\" (a text) is required") end
    local f, err = io.open(opts.cdn_key_file, "rb")
    if not f then fail(err) end
    local key = f:read("*a") or ""
    f:close()
    key = key:gsub("[\r\n]+$", "")
    if key == "" then fail(opts.cdn_key_file .. ": the CDN key is empty") end
    local prefix = opts.pool_prefix or "/"
    if prefix:sub(1, 1) ~= "/" or prefix:sub(-1) ~= "/" then
        fail("\"pool_prefix\" must start and end with /")
    end
    local mask = opts.device_id_mask
    if type(mask) ~= "number" or mask < 0 or mask > 0xFFFFFFFF or mask % 1 ~= 0 then
        fail("\"device_id_mask\" must be a 32-bit unsigned integer")
    end
    if opts.phase_file then check_phase(opts.phase_file, real, opts.update_config or "update-config") end
    cfg = {
        repository = real,
        update_config = opts.update_config or "update-config",
        pool_prefix = prefix,
        url_window = opts.url_window or 300,
        cdn_key = key,
        device_id_mask = mask,
    }
end

local function percent_decode(s)
    return (s:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end))
end

-- First value of key in a raw query, percent-decoded; nil when absent.
local function query_param(query, key)
    for part in (query .. "&"):gmatch("([^&]*)&") do
        local eq = part:find("=", 1, true)
        local k = eq and part:sub(1, eq - 1) or part
        if k == key then return eq and percent_decode(part:sub(eq + 1)) or "" end
    end
    return nil
end

local function hexval(c)
    local n = tonumber(c, 16)
    return n or 0
end

-- The check word of a machine id: 32 id characters, then 8 lower-case hex
-- digits of the XOR-folded id bytes mixed with the device-id mask.
local function device_id_valid(mi)
    if #mi ~= 40 then return false end
    local b = {}
    for i = 0, 15 do
        b[i] = hexval(mi:sub(2 * i + 1, 2 * i + 1)) * 16 + hexval(mi:sub(2 * i + 2, 2 * i + 2))
    end
    local w = 0
    for j = 0, 3 do
        w = w * 256 + bit.bxor(b[j], b[j + 4], b[j + 8], b[j + 12])
    end
    local check = bit.tohex(bit.bxor(w, cfg.device_id_mask), 8)
    return mi:sub(33) == check
end

local function is_decimal(s)
    return s ~= nil and #s > 0 and #s <= 18 and not s:find("[^0-9]")
end

-- No empty, "." or ".." component and no escapes.
local function safe_rel(rel)
    if rel == "" or rel:find("%", 1, true) then return false end
    for part in (rel .. "/"):gmatch("([^/]*)/") do
        if part == "" or part == "." or part == ".." then return false end
    end
    return true
end

-- A readable regular file: its size and modification time (seconds and
-- nanoseconds); nil when path is none.
local function file_info(path)
    local st = ffi.new("struct corvane_statx")
    if ffi.C.statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, st) ~= 0 then return nil end
    if bit.band(st.mode, 0xF000) ~= 0x8000 then return nil end
    local f = io.open(path, "rb")
    if not f then return nil end
    f:close()
    return {
        size = tonumber(st.size),
        sec = tonumber(st.mtime.tv_sec),
        nsec = tonumber(st.mtime.tv_nsec),
    }
end

-- A regular file inside the repository, symbolic links resolved: its path
-- below the repository and what file_info tells of it.
local function repo_file(rel)
    if not safe_rel(rel) then return nil end
    local real = realpath(cfg.repository .. "/" .. rel)
    if not real or real:sub(1, #cfg.repository + 1) ~= cfg.repository .. "/" then return nil end
    local info = file_info(real)
    if not info then return nil end
    return real:sub(#cfg.repository + 1), info
end

local function answer(status, verdict, headers)
    ngx.var.corvane_verdict = verdict
    ngx.status = status
    local body = verdict .. "\n"
    ngx.header["Content-Type"] = "text/plain"
    ngx.header["Content-Length"] = #body
    for k, v in pairs(headers or {}) do ngx.header[k] = v end
    if ngx.req.get_method() ~= "HEAD" then ngx.print(body) end
    return ngx.exit(status)
end

-- The one byte range of a Range header, as corvane-service reads it: "part"
-- with first and last byte, "whole", or "unsatisfiable". Several ranges,
-- other units and malformed or reversed ranges mean the whole file.
local function byte_range(header, size)
    if header:sub(1, 6) ~= "bytes=" then return "whole" end
    local bounds = header:sub(7):gsub("^[ \t]+", ""):gsub("[ \t]+$", "")
    local a, b = bounds:match("^([^-]*)%-([^-]*)$")
    if not a then return "whole" end
    if (a ~= "" and not is_decimal(a)) or (b ~= "" and not is_decimal(b)) or (a == "" and b == "") then
        return "whole"
    end
    if a == "" then
        local n = tonumber(b)
        if n == 0 or size == 0 then return "unsatisfiable" end
        local len = math.min(n, size)
        return "part", size - len, size - 1
    end
    local from = tonumber(a)
    local last = b == "" and size - 1 or tonumber(b)
    if b ~= "" and last < from then return "whole" end
    if from >= size then return "unsatisfiable" end
    return "part", from, math.min(last, size - 1)
end

-- corvane-service's validators: a strong entity tag of the file's size and
-- modification time, and that time as an HTTP date.
local function validators(info)
    return string.format('"%x-%x.%x"', info.size, info.sec, info.nsec), ngx.http_time(info.sec)
end

-- Serves rel (a path below the repository) with the static module, the
-- Range made the one corvane-service answers. The conditional headers are
-- decided here and taken off the request, so that nginx's own filters do
-- not decide them again otherwise.
local function serve(rel, info, verdict)
    ngx.var.corvane_verdict = verdict
    local etag, modified = validators(info)
    ngx.header["ETag"] = etag
    ngx.header["Last-Modified"] = modified
    local range, if_range = ngx.var.http_range, ngx.var.http_if_range
    -- An If-Range naming another version (or a weak tag, which never
    -- matches) asks for the whole file.
    if range and if_range and if_range ~= etag and if_range ~= modified then range = nil end
    for _, h in ipairs {"If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"} do
        ngx.req.clear_header(h)
    end
    if range then
        local kind, first, last = byte_range(range, info.size)
        if kind == "unsatisfiable" then
            return answer(416, "bad-range", {["Content-Range"] = "bytes */" .. info.size})
        elseif kind == "part" then
            ngx.req.set_header("Range", "bytes=" .. first .. "-" .. last)
        else
            ngx.req.clear_header("Range")
        end
    else
        ngx.req.clear_header("Range")
    end
    ngx.req.set_uri(rel, false)
    return ngx.exit(ngx.OK)
end

local function check_pool(method, path, query)
    if method ~= "GET" and method ~= "HEAD" then return answer(405, "wrong-method") end
    if path:sub(1, #cfg.pool_prefix) ~= cfg.pool_prefix then return answer(404, "not-found") end
    local sign, t = query_param(query, "sign"), query_param(query, "t")
    if not sign or not t then return answer(403, "unsigned") end
    if not is_decimal(t) then return answer(403, "bad-t") end
    if sign ~= ngx.md5(cfg.cdn_key .. path .. t) then return answer(403, "bad-sign") end
    if math.abs(ngx.time() - tonumber(t)) > cfg.url_window then return answer(403, "stale") end
    local rel, info = repo_file(path:sub(#cfg.pool_prefix + 1))
    if not rel then return answer(404, "not-found") end
    return serve(rel, info, "ok")
end

-- The update-config for this device: the phased document when the
-- split_clients choice over mi named one, else the current one.
local function send_config(method)
    local doc = ngx.var.corvane_phase
    if doc == nil or doc == "" then doc = cfg.update_config end
    local rel, info = repo_file(doc)
    if not rel then return answer(503, "no-config") end
    -- corvane-service answers the query whatever the method; the static
    -- module serves GET and HEAD only.
    if method ~= "GET" and method ~= "HEAD" then ngx.req.set_method(ngx.HTTP_GET) end
    return serve(rel, info, "config")
end

-- access_by_lua of the site's location.
function M.access()
    local method = ngx.req.get_method()
    ngx.var.corvane_method = method
    local target = ngx.var.request_uri
    local q = target:find("?", 1, true)
    local path = q and target:sub(1, q - 1) or target
    local query = q and target:sub(q + 1) or ""
    local last = path:match("[^/]*$")
    local report = (last == "error" or last == "report") and query:sub(1, 3) == "mi="
    if report or query:sub(1, 4) == "rid=" then
        local mi = query_param(query, "mi")
        if mi then ngx.var.corvane_mi_valid = device_id_valid(mi) and "true" or "false" end
    end
    if query:sub(1, 4) == "rid=" then return send_config(method) end
    -- The collector checks the report's signature, logs it and gives the verdict.
    if report then return ngx.exec("@corvane_collector") end
    return check_pool(method, path, query)
end

return M
