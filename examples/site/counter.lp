<!doctype html>
<html><head><title>[$site_name]: counter</title><link rel="stylesheet" href="/s.css"></head>
<body>
[session_start('site')][session_addvar('visits')][var(visits = integer(var(visits)) + 1)]
<h1>Session counter</h1>
<p>You have seen this page [$visits] time[if($visits != 1)]s[/if] in this session.</p>
<p><a href="/">home</a></p>
</body></html>
