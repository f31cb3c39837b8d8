-- One multipart POST of a 256 KiB file per request.
local boundary = "tanvobenchboundary"
local content = string.rep("0123456789abcdef", 16384)
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = "--" .. boundary .. "\r\n"
    .. "Content-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n"
    .. "Content-Type: application/octet-stream\r\n\r\n"
    .. content .. "\r\n--" .. boundary .. "--\r\n"
