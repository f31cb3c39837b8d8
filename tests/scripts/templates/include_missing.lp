[include('nosuch.inc')]
