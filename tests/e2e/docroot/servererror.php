servererror.php
