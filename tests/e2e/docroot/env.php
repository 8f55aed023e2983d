env.php
