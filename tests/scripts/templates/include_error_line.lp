top
[include('inc/broken.inc')]
