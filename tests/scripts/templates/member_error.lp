first line
[5->frob]
