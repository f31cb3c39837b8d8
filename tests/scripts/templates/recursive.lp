<p>[include('recursive_b.inc')]</p>
