a[abort]b
